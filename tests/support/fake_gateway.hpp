// Stand-ins for the model gateway, for the gateway tests and everything that runs the assembled
// assistant: a fake chat-completions gateway on loopback that answers a script of statuses, and
// a raw TCP listener that misbehaves at the transport level (connection reset, closed without an
// answer).
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/mutex.hpp"
#include "fake_http_server.hpp"

namespace velmora::testing {

// One scripted answer of the fake gateway.
struct ScriptedReply {
  int status = 200;
  std::string body;
  bool hang = false;  // hold the request open until release() (or the client gives up)
};

// Builds a chat-completions body whose first choice carries `content`.
std::string completionBody(const std::string& content);

// One row of the fake gateway's transcription table: the answer to a given audio file.
struct ScriptedTranscript {
  int status = 200;
  std::string text;                     // the transcript ({"text": ...} with status 200)
  std::chrono::milliseconds delay{0};   // waited before answering (a slow gateway)
};

// What a transcription request carried, as the fake read it from the multipart form.
struct TranscriptionRequest {
  std::string authorization;
  std::string model;
  std::string language;
  std::string responseFormat;
  std::string fileName;
  std::string fileType;   // the file part's Content-Type
  std::string audio;      // the file part's bytes
  int status = 0;         // what the fake answered
};

// The gateway's "Create transcription" (POST /v1/audio/transcriptions), answered from a table
// keyed by the audio's bytes (each row a list of answers taken in order, its last one
// repeating); audio not in the table is answered 400, as a file the model cannot decode is.
class FakeTranscriptions {
 public:
  // Adds the route to `server` (before it starts).
  void serveOn(httplib::Server& server);
  void transcribes(const std::string& audio, std::vector<ScriptedTranscript> replies);
  std::vector<TranscriptionRequest> requests() const;

 private:
  mutable Mutex mu_;
  std::map<std::string, std::deque<ScriptedTranscript>> transcripts_ GUARDED_BY(mu_);
  std::vector<TranscriptionRequest> requests_ GUARDED_BY(mu_);
};

// A fake gateway serving POST /v1/chat/completions and POST /v1/audio/transcriptions.
// Chat replies come from the script in order; once it is used up, the last reply repeats.
// Transcriptions: FakeTranscriptions.
class FakeGateway {
 public:
  FakeGateway();
  ~FakeGateway();

  void script(std::vector<ScriptedReply> replies);
  std::string baseUrl() const { return server_.baseUrl() + "/v1"; }
  std::string url() const { return baseUrl() + "/chat/completions"; }
  // Requests received so far (also those still hanging).
  int arrivals() const;
  std::vector<std::string> bodies() const;
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // Blocks until at least n requests have arrived (or 10 s pass); true when they did.
  bool waitForArrivals(int n) const;
  // Lets every hanging request finish.
  void release();

  // The transcription table: `audio` is answered with `replies`, in order, the last repeating.
  void transcribes(const std::string& audio, std::vector<ScriptedTranscript> replies) {
    transcriptions_.transcribes(audio, std::move(replies));
  }
  std::string transcriptionUrl() const { return baseUrl() + "/audio/transcriptions"; }
  std::vector<TranscriptionRequest> transcriptionRequests() const { return transcriptions_.requests(); }

 private:
  FakeHttpServer server_;
  mutable Mutex mu_;
  mutable CondVar cv_;
  std::deque<ScriptedReply> script_ GUARDED_BY(mu_);
  ScriptedReply last_ GUARDED_BY(mu_);
  std::vector<std::string> bodies_ GUARDED_BY(mu_);
  int arrivals_ GUARDED_BY(mu_) = 0;
  bool released_ GUARDED_BY(mu_) = false;
  FakeTranscriptions transcriptions_;
};

// A loopback listener speaking just enough HTTP/1.1 to misbehave on purpose.
class RawTcpServer {
 public:
  enum class Action { Reset, CloseSilently, Ok };
  // Each accepted connection takes the next action (the last one repeats); Ok answers 200
  // with okBody.
  RawTcpServer(std::vector<Action> actions, std::string okBody);
  ~RawTcpServer();
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/chat/completions"; }
  int connections() const { return connections_.load(); }

 private:
  void serve();
  int listenFd_ = -1;
  int port_ = 0;
  std::vector<Action> actions_;
  std::string okBody_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace velmora::testing
