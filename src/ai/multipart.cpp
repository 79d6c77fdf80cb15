/*
 * Collects form parts in memory and encodes them into one body string when body() is called.
 * addField() and addFile() only append to the part list, and the encoder writes the parts in that
 * order. body() may replace the boundary, and contentType() reports the boundary held at that
 * moment, so call body() first and contentType() afterwards for the two to agree.
 */
#include "ai/multipart.hpp"

#include <random>

#include <fmt/format.h>

namespace velmora {

namespace {

std::string randomBoundary() {
  std::random_device rd;
  std::string out = "----VelmoraFormBoundary";
  // Zero padding keeps the length fixed: a draw of 0x1f is written 0000001f, so four draws give 32
  // digits.
  for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", rd());
  return out;
}

}  // namespace

// A percent sign passes through unchanged, so a quote and a literal %22 in a name come out alike.
std::string escapeDispositionName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '\n': out += "%0A"; break;
      case '\r': out += "%0D"; break;
      case '"': out += "%22"; break;
      default: out += c;
    }
  }
  return out;
}

MultipartForm::MultipartForm(std::string boundary)
    : boundary_(boundary.empty() ? randomBoundary() : std::move(boundary)) {}

void MultipartForm::addField(std::string name, std::string value) {
  parts_.push_back(Part{std::move(name), std::move(value), {}, {}, false});
}

void MultipartForm::addFile(std::string name, std::string fileName, std::string contentType, std::string bytes) {
  parts_.push_back(Part{std::move(name), std::move(bytes), std::move(fileName), std::move(contentType), true});
}

std::string MultipartForm::contentType() const { return "multipart/form-data; boundary=" + boundary_; }

// An empty boundary would match in every string, but the constructor swaps an empty one for a
// random one.
bool MultipartForm::boundaryOccursInParts() const {
  for (const auto& p : parts_)
    for (const std::string* s : {&p.name, &p.value, &p.fileName, &p.contentType})
      if (s->find(boundary_) != std::string::npos) return true;
  return false;
}

std::string MultipartForm::body() {
  // A random boundary of 128 bits practically never occurs in audio; the check makes it never.
  while (boundaryOccursInParts()) boundary_ = randomBoundary();
  std::string out;
  size_t size = 0;
  // The 160 is an allowance for the fixed header text of a part; a low estimate costs a
  // reallocation, not correctness.
  for (const auto& p : parts_) size += p.value.size() + p.name.size() + p.fileName.size() + 160;
  out.reserve(size + boundary_.size() * (parts_.size() + 1));
  for (const auto& p : parts_) {
    out += "--" + boundary_ + "\r\n";
    out += "Content-Disposition: form-data; name=\"" + escapeDispositionName(p.name) + "\"";
    if (p.isFile) {
      out += "; filename=\"" + escapeDispositionName(p.fileName) + "\"\r\n";
      // A content type is one header value: line breaks in it are dropped.
      std::string type;
      for (char c : p.contentType.empty() ? std::string("application/octet-stream") : p.contentType)
        if (c != '\r' && c != '\n') type += c;
      out += "Content-Type: " + type;
    }
    out += "\r\n\r\n";
    out += p.value;
    out += "\r\n";
  }
  // The two dashes after the boundary mark the end of the form; with no parts, this line is the
  // whole body.
  out += "--" + boundary_ + "--\r\n";
  return out;
}

}  // namespace velmora
