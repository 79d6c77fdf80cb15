#include "fake_gateway.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

namespace velmora::testing {

// A non-streamed chat-completions answer as OpenAI-compatible gateways send it: "choices"[0]
// "message" with role "assistant" and the text in "content", beside "id" and "usage" (OpenAI API
// reference, "Chat Completions response format"; mirrored in
// rsleiberin/kami documentation/llm/chat_gpt_llm/openai_official_documentation/api_functionality/
// openai_api_chat_completions_response_format.md). "finish_reason", "created", "model" and
// "object" are left out: the client reads none of them.
std::string completionBody(const std::string& content) {
  nlohmann::json j{{"id", "chatcmpl-1"},
                   {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}},
                   {"usage", {{"total_tokens", 10}}}};
  return j.dump();
}

namespace {

// An error body of the OpenAI API: {"error": {"message", "type", "param", "code"}}.
std::string apiError(const std::string& message, const std::string& param) {
  nlohmann::json j{{"error",
                    {{"message", message}, {"type", "invalid_request_error"}, {"param", param}, {"code", nullptr}}}};
  return j.dump();
}

// The part `name` of a multipart form as cpp-httplib parsed it (text fields are parts without a
// file name); empty when absent.
const httplib::MultipartFormData* formPart(const httplib::Request& req, const std::string& name) {
  auto it = req.files.find(name);
  return it == req.files.end() ? nullptr : &it->second;
}

}  // namespace

FakeGateway::FakeGateway() {
  {
    MutexLock lock(mu_);
    last_ = ScriptedReply{200, completionBody("ok")};
  }
  server_.server().Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
    ScriptedReply reply;
    {
      MutexLock lock(mu_);
      ++arrivals_;
      bodies_.push_back(req.body);
      if (!script_.empty()) {
        last_ = script_.front();
        script_.pop_front();
      }
      reply = last_;
      cv_.notifyAll();
      if (reply.hang) cv_.waitFor(mu_, std::chrono::seconds(10), [this]() REQUIRES(mu_) { return released_; });
    }
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  });
  transcriptions_.serveOn(server_.server());
  server_.start();
}

void FakeTranscriptions::serveOn(httplib::Server& server) {
  // "Create transcription" as the OpenAI API reference defines it (POST /v1/audio/transcriptions;
  // mirrored in JulietTeoh/whisper-diarization OPENAI_API.md): a multipart/form-data body with
  // the required `file` (the audio file object, in one of flac, mp3, mp4, mpeg, mpga, m4a, ogg,
  // wav, webm: the format is read from the file name's extension) and `model`, the optional
  // `language` (ISO-639-1) and `response_format` (json, text, srt, verbose_json, vtt; json by
  // default, answered as {"text": ...}); files up to 25 MB. A bearer key is required. What the
  // reference leaves open is answered the harsher way: a form that misses a field, names an
  // unknown format or a language that is not two letters is refused with 400 and the API's
  // error object; "text" and the subtitle formats answer the transcript as plain text, not JSON.
  server.Post("/v1/audio/transcriptions", [this](const httplib::Request& req, httplib::Response& res) {
    TranscriptionRequest seen;
    seen.authorization = req.get_header_value("Authorization");
    auto field = [&](const char* name) {
      const auto* p = formPart(req, name);
      return p ? p->content : std::string();
    };
    const auto* file = formPart(req, "file");
    if (file) {
      seen.fileName = file->filename;
      seen.fileType = file->content_type;
      seen.audio = file->content;
    }
    seen.model = field("model");
    seen.language = field("language");
    seen.responseFormat = field("response_format");

    auto refuse = [&](int status, const std::string& message, const std::string& param) {
      res.status = status;
      res.set_content(apiError(message, param), "application/json");
      seen.status = status;
      MutexLock lock(mu_);
      requests_.push_back(std::move(seen));
    };
    if (seen.authorization.rfind("Bearer ", 0) != 0 || seen.authorization.size() <= 7)
      return refuse(401, "You didn't provide an API key.", "");
    if (!req.is_multipart_form_data()) return refuse(400, "Could not parse multipart form", "");
    if (!file || file->filename.empty()) return refuse(400, "Missing required parameter: 'file'.", "file");
    if (seen.model.empty()) return refuse(400, "Missing required parameter: 'model'.", "model");
    static const char* kFormats[] = {"flac", "mp3", "mp4", "mpeg", "mpga", "m4a", "ogg", "wav", "webm"};
    const auto dot = seen.fileName.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : seen.fileName.substr(dot + 1);
    if (std::none_of(std::begin(kFormats), std::end(kFormats), [&](const char* f) { return ext == f; }))
      return refuse(400,
                    "Invalid file format. Supported formats: ['flac', 'm4a', 'mp3', 'mp4', 'mpeg', 'mpga', 'oga', "
                    "'ogg', 'wav', 'webm']",
                    "file");
    if (seen.audio.size() > 25u * 1024 * 1024) return refuse(413, "Maximum content size limit exceeded.", "file");
    if (!seen.language.empty() &&
        (seen.language.size() != 2 || !std::islower(static_cast<unsigned char>(seen.language[0])) ||
         !std::islower(static_cast<unsigned char>(seen.language[1]))))
      return refuse(400, "Invalid language '" + seen.language + "'. Language parameter must be specified in ISO-639-1 format.",
                    "language");
    const std::string format = seen.responseFormat.empty() ? "json" : seen.responseFormat;
    if (format != "json" && format != "text" && format != "srt" && format != "verbose_json" && format != "vtt")
      return refuse(400, "Invalid value for 'response_format'.", "response_format");

    std::optional<ScriptedTranscript> reply;
    {
      MutexLock lock(mu_);
      if (auto row = transcripts_.find(seen.audio); row != transcripts_.end() && !row->second.empty()) {
        reply = row->second.front();
        if (row->second.size() > 1) row->second.pop_front();
      }
    }
    if (!reply) return refuse(400, "Audio file might be corrupted or unsupported", "file");
    if (reply->delay > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(reply->delay);
    res.status = reply->status;
    if (reply->status >= 300) {
      res.set_content(apiError("scripted failure", ""), "application/json");
    } else if (format == "json" || format == "verbose_json") {
      res.set_content(nlohmann::json{{"text", reply->text}}.dump(), "application/json");
    } else {
      res.set_content(reply->text, "text/plain");
    }
    seen.status = reply->status;
    MutexLock lock(mu_);
    requests_.push_back(std::move(seen));
  });
}

void FakeTranscriptions::transcribes(const std::string& audio, std::vector<ScriptedTranscript> replies) {
  MutexLock lock(mu_);
  transcripts_[audio] = std::deque<ScriptedTranscript>(replies.begin(), replies.end());
}

std::vector<TranscriptionRequest> FakeTranscriptions::requests() const {
  MutexLock lock(mu_);
  return requests_;
}

FakeGateway::~FakeGateway() {
  release();
  server_.stop();
}

void FakeGateway::script(std::vector<ScriptedReply> replies) {
  MutexLock lock(mu_);
  script_.assign(replies.begin(), replies.end());
}

int FakeGateway::arrivals() const {
  MutexLock lock(mu_);
  return arrivals_;
}

std::vector<std::string> FakeGateway::bodies() const {
  MutexLock lock(mu_);
  return bodies_;
}

bool FakeGateway::waitForArrivals(int n) const {
  MutexLock lock(mu_);
  return cv_.waitFor(mu_, std::chrono::seconds(10), [&]() REQUIRES(mu_) { return arrivals_ >= n; });
}

void FakeGateway::release() {
  MutexLock lock(mu_);
  released_ = true;
  cv_.notifyAll();
}

RawTcpServer::RawTcpServer(std::vector<Action> actions, std::string okBody)
    : actions_(std::move(actions)), okBody_(std::move(okBody)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listenFd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

RawTcpServer::~RawTcpServer() {
  stopping_ = true;
  thread_.join();
  ::close(listenFd_);
}

namespace {
// Reads one request (headers and a Content-Length body) so the client has finished sending.
void readRequest(int fd) {
  std::string data;
  char buf[4096];
  size_t need = std::string::npos;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
    auto end = data.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    if (need == std::string::npos) {
      size_t length = 0;
      auto cl = data.find("Content-Length:");
      if (cl == std::string::npos) cl = data.find("content-length:");
      if (cl != std::string::npos) length = std::stoul(data.substr(cl + 15));
      need = end + 4 + length;
    }
    if (data.size() >= need) return;
  }
}
}  // namespace

void RawTcpServer::serve() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    int index = connections_++;
    Action action = actions_[std::min<size_t>(static_cast<size_t>(index), actions_.size() - 1)];
    readRequest(fd);
    if (action == Action::Reset) {
      linger l{1, 0};  // close with RST instead of FIN
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else if (action == Action::Ok) {
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                         std::to_string(okBody_.size()) + "\r\n\r\n" + okBody_;
      ::send(fd, resp.data(), resp.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
  }
}

}  // namespace velmora::testing
