// A multipart/form-data body (RFC 7578) built in memory, for the gateway's audio transcription
// call: text fields and one or more files, each part with its Content-Disposition (and a
// Content-Type for files), separated by a boundary that occurs nowhere in the parts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class MultipartForm {
 public:
  // `boundary`: empty picks a random one (32 hex digits after a fixed prefix); a test may fix it.
  explicit MultipartForm(std::string boundary = {});

  void addField(std::string name, std::string value);
  void addFile(std::string name, std::string fileName, std::string contentType, std::string bytes);

  // "multipart/form-data; boundary=<boundary>".
  std::string contentType() const;
  // The encoded body. Should a part carry the boundary itself (a chosen one, or by chance), the
  // boundary is replaced first by a fresh random one, so a part can never end the body early.
  std::string body();
  const std::string& boundary() const { return boundary_; }

 private:
  struct Part {
    std::string name;
    std::string value;
    std::string fileName;     // files only
    std::string contentType;  // files only
    bool isFile = false;
  };
  bool boundaryOccursInParts() const;

  std::string boundary_;
  std::vector<Part> parts_;
};

// A field name or file name as it goes between the quotes of Content-Disposition: LF, CR and the
// double quote become %0A, %0D and %22 (the HTML standard's multipart/form-data encoding, which
// browsers and curl follow), so a name can neither end the quoted string nor the header line.
std::string escapeDispositionName(std::string_view name);

}  // namespace velmora
