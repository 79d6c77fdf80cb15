/*
 * Runs blocking HTTP requests on libcurl easy handles kept in a small pool, so a later request can
 * reuse an open connection. send() takes a handle, resets it, sets every option again, performs
 * the transfer and puts the handle back on success and on failure. While curl runs, the static
 * callbacks fill the response and record, in one Transfer on send()'s stack, why they stopped it.
 * send() then reads those flags to tell a wanted stop from a real error. The mutex guards just the
 * pool, so transfers on different handles run in parallel.
 */
#include "core/http_client.hpp"

#include <curl/curl.h>

#include <cctype>

#include <fmt/format.h>

#include "core/text.hpp"

namespace velmora {

namespace {

// Shared by all callbacks of one transfer through curl's user pointers. It borrows the request and
// response, so it must stay alive until curl_easy_perform returns.
struct Transfer {
  const HttpRequest* request;
  HttpResponse* response;
  std::stop_token stop;
  bool overCap = false;
  bool refusedAddress = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  size_t cap = t->request->maxBodyBytes;
  // A body of exactly cap bytes is not truncated. With cap 10, 8 bytes held and 5 arriving, 2 are
  // appended, and the return of 0 makes curl end with CURLE_WRITE_ERROR, which send() turns back
  // into success.
  if (cap > 0 && t->response->body.size() + len > cap) {
    t->response->body.append(data, cap - t->response->body.size());
    t->response->truncated = true;
    t->overCap = true;
    return 0;  // stop reading: the rest is not wanted
  }
  t->response->body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (startsWith(line, "HTTP/")) {
    t->response->headers.clear();  // a new response (redirect or 100-continue) starts
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon, so a value such as a URL keeps its own colons. Repeated names
    // stay as separate entries in arrival order.
    t->response->headers.emplace_back(asciiLower(trimSpace(line.substr(0, colon))),
                                      std::string(trimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A nonzero return makes curl end with CURLE_ABORTED_BY_CALLBACK, which send() reports as
  // Cancelled.
  return t->stop.stop_requested() ? 1 : 0;
}

curl_socket_t onOpenSocket(void* user, curlsocktype, struct curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->allowAddress && !t->request->allowAddress(&addr->addr, addr->addrlen)) {
    // Remembered because curl itself reports a refused socket as an ordinary connection failure.
    // The flag may be set although a later address succeeds, so send() looks at it just when the
    // transfer failed.
    t->refusedAddress = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(addr->family, addr->socktype, addr->protocol);
}

// Gives the form used in error texts: "POST" becomes "Post". An empty method stays empty.
std::string methodTitle(const std::string& method) {
  std::string m = asciiLower(method);
  if (!m.empty()) m[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(m[0])));
  return m;
}

struct GlobalInit {
  GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

std::string HttpResponse::header(const std::string& lowerName) const {
  for (const auto& [k, v] : headers)
    if (k == lowerName) return v;
  return {};
}

HttpClient::HttpClient(std::chrono::milliseconds defaultTimeout) : defaultTimeout_(defaultTimeout) {
  // A function-local static runs curl_global_init once, before the first handle is made, even if
  // several threads construct clients together.
  static GlobalInit init;
}

HttpClient::~HttpClient() { closeIdleConnections(); }

void* HttpClient::takeHandle() {
  {
    MutexLock lock(mu_);
    if (!idle_.empty()) {
      // The handle returned last is taken first.
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void HttpClient::returnHandle(void* handle) {
  MutexLock lock(mu_);
  // At most 16 handles stay idle; a further one is destroyed along with its connections.
  if (idle_.size() < 16)
    idle_.push_back(handle);
  else
    curl_easy_cleanup(static_cast<CURL*>(handle));
}

void HttpClient::closeIdleConnections() {
  std::vector<void*> handles;
  {
    MutexLock lock(mu_);
    // Empties the pool under the lock but cleans up after releasing it, so closing connections
    // does not hold up other senders. Handles in use at that moment are not affected and return to
    // the pool later.
    handles.swap(idle_);
  }
  for (void* h : handles) curl_easy_cleanup(static_cast<CURL*>(h));
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, std::stop_token stop) {
  CURL* curl = static_cast<CURL*>(takeHandle());
  if (!curl) return fail("curl_easy_init failed", static_cast<int>(HttpFailure::Other));
  curl_easy_reset(curl);  // keeps the connection cache

  HttpResponse response;
  Transfer transfer{&request, &response, stop};
  char errbuf[CURL_ERROR_SIZE] = {0};

  // With a request timeout of 0 and a default of 5000 ms, 5000 applies. If both are 0, no overall
  // limit is set.
  auto timeout = request.timeout.count() > 0 ? request.timeout : defaultTimeout_;
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its time-outs, which would be unsafe in a multi-threaded
  // process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  if (timeout.count() > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, request.maxRedirects);
  if (request.connectTimeout.count() > 0)
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
  curl_slist* resolve = nullptr;
  for (const auto& r : request.resolve) resolve = curl_slist_append(resolve, r.c_str());
  if (resolve) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  // Progress reporting is off by default; without this line onProgress would not be called and a
  // stop request would go unnoticed.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  if (request.allowAddress) {
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &transfer);
    // A guarded request never reuses a connection opened without the guard, and never goes
    // through a proxy from the environment: the guard would only see the proxy's address.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  }

  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.method != "GET" && request.method != "HEAD") {
    // curl keeps this pointer without copying, so request.body must stay unchanged until the
    // transfer ends. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  // Without this curl would wait for a body that a HEAD answer does not carry.
  if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);

  curl_slist* headers = nullptr;
  // Removes curl's own Expect header, so a larger body is sent without first waiting for "100
  // Continue".
  headers = curl_slist_append(headers, "Expect:");
  // curl drops "Name:" with nothing after it; "Name;" sends the header with an empty value.
  for (const auto& [k, v] : request.headers)
    headers = curl_slist_append(headers, (v.empty() ? k + ";" : k + ": " + v).c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(curl);
  // curl reads both lists during the transfer without copying them, so they are freed only after
  // it. The reset in the next send() clears the handle's old pointers.
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  // Copied because the string belongs to the handle, which is about to go back to the pool.
  if (effective) response.effectiveUrl = effective;

  if (rc == CURLE_WRITE_ERROR && transfer.overCap) rc = CURLE_OK;  // cap reached: keep what we have
  // The order of the cases matters: a refused address arrives with the same codes as a plain
  // connection failure, so it is tested before Connect.
  if (rc != CURLE_OK) {
    HttpFailure kind = HttpFailure::Other;
    std::string reason;
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      kind = HttpFailure::Cancelled;
      reason = "context canceled";
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      kind = HttpFailure::Timeout;
      reason = "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
    } else if (transfer.refusedAddress && (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST)) {
      kind = HttpFailure::Refused;
      reason = "alamat tujuan tidak diizinkan";
    } else if (rc == CURLE_TOO_MANY_REDIRECTS) {
      kind = HttpFailure::TooManyRedirects;
      reason = fmt::format("stopped after {} redirects", request.maxRedirects);
    } else if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST) {
      kind = HttpFailure::Connect;
      // errbuf holds the more detailed text but may be empty, in which case curl's general text
      // for the code is used.
      reason = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    } else {
      reason = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    }
    returnHandle(curl);
    return fail(fmt::format("{} \"{}\": {}", methodTitle(request.method), request.url, reason), static_cast<int>(kind));
  }
  returnHandle(curl);
  return response;
}

std::string urlEncode(std::string_view text) {
  std::string out;
  // Works byte by byte, and unsigned char keeps bytes above 127 valid for isalnum and to two hex
  // digits. "a b" becomes "a%20b".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace velmora
