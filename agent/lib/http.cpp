#include "agent/lib/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace vlm {

namespace {

// One share object for all handles: the connection cache, DNS cache and TLS sessions are common
// to every request, so a request from any task reuses the connections of the others.
class SharedClient {
 public:
  static SharedClient& instance() {
    static SharedClient* client = new SharedClient();  // lives until exit: handles may outlive statics
    return *client;
  }

  CURLSH* share() const { return share_; }

  // An easy handle from the pool (or a new one), reset to defaults but keeping its connections.
  CURL* take() {
    {
      std::lock_guard lock(poolMu_);
      if (!pool_.empty()) {
        CURL* h = pool_.back();
        pool_.pop_back();
        // The options of the last request still point at its Transfer, header list and error
        // buffer, which are gone by now; the reset drops those pointers before the handle is used
        // again.
        curl_easy_reset(h);
        return h;
      }
    }
    // Made outside the lock, so a slow creation does not hold up other tasks. May be null, which
    // httpSend checks.
    return curl_easy_init();
  }

  void give(CURL* h) {
    std::lock_guard lock(poolMu_);
    if (pool_.size() < maxPooled) pool_.push_back(h);
    else curl_easy_cleanup(h);
  }

 private:
  static constexpr std::size_t maxPooled = 16;

  SharedClient() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lockData);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlockData);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  // libcurl calls this pair around its use of shared data. Each kind of data has its own mutex;
  // the access mode is ignored, so readers exclude each other too.
  static void lockData(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedClient*>(self)->locks_[data % lockCount].lock();
  }
  static void unlockData(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedClient*>(self)->locks_[data % lockCount].unlock();
  }

  static constexpr int lockCount = CURL_LOCK_DATA_LAST;
  std::mutex locks_[lockCount];
  CURLSH* share_ = nullptr;
  std::mutex poolMu_;
  std::vector<CURL*> pool_;
};

struct Transfer {
  const HttpRequest* request;
  CURL* handle;
  HttpResponse response;
  bool statusSeen = false;
  bool capped = false;
  bool sinkRefused = false;
  std::size_t streamed = 0;  // bytes given to onBody
};

std::size_t onData(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::string_view chunk(data, len);
  const HttpRequest& req = *t->request;
  if (req.onStatus && !t->statusSeen) {
    t->statusSeen = true;
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (!req.onStatus(static_cast<int>(status))) {
      t->capped = true;
      return 0;  // the body is not wanted: the transfer ends here
    }
  }
  if (req.onBody) {
    std::size_t take = len;
    if (req.maxBody > 0) take = std::min(len, req.maxBody - t->streamed);
    if (take > 0 && !req.onBody(chunk.substr(0, take))) {
      t->sinkRefused = true;
      return 0;
    }
    t->streamed += take;
    if (take < len) {
      t->response.truncated = true;
      t->capped = true;
      return 0;  // the limit is reached: the rest of the answer is not read
    }
    return len;
  }
  if (req.maxBody > 0) {
    std::size_t room = req.maxBody - t->response.body.size();
    if (len > room) {
      t->response.body.append(chunk.substr(0, room));
      t->response.truncated = true;
      t->capped = true;
      return 0;  // stops the transfer: the rest of the answer is not read
    }
  }
  t->response.body.append(chunk);
  return len;
}

// Keeps the reason phrase of the last status line (a redirect or "100 Continue" may come first).
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    // "HTTP/1.1 404 Not Found" leaves "404 Not Found"; a later status line overwrites it.
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    t->response.statusLine = std::string(rest);
  }
  return size * n;
}

struct EasyDeleter {
  void operator()(CURL* h) const { SharedClient::instance().give(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<HttpResponse> httpSend(const Context& ctx, const HttpRequest& request) {
  if (Error e = ctx.err()) return fail(e);
  SharedClient& client = SharedClient::instance();
  std::unique_ptr<CURL, EasyDeleter> easy(client.take());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail("http: out of memory");
  CURL* h = easy.get();

  Transfer t{&request, h, {}};
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  // No "Expect: 100-continue" pause before sending a body.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  curl_easy_setopt(h, CURLOPT_SHARE, client.share());
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, std::string(redirectProtocols(request.url)).c_str());
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  char curlError[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, curlError);

  curl_multi_add_handle(multi.get(), h);
  // Ending the context wakes the poll below at once.
  CURLM* m = multi.get();
  OnDone wake = ctx.onDone([m] { curl_multi_wakeup(m); });

  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(m, h);
      return fail(fmt::format("http: {}", curl_multi_strerror(mc)));
    }
    int queued;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (ctx.done()) break;
    int timeoutMs = 1000;
    if (auto left = ctx.remaining()) {
      timeoutMs = static_cast<int>(std::min<long long>(
          1000, std::chrono::duration_cast<std::chrono::milliseconds>(*left).count() + 1));
    }
    curl_multi_poll(m, nullptr, 0, timeoutMs, nullptr);
  }
  wake = OnDone();
  curl_multi_remove_handle(m, h);
  if (!finished) return fail(ctx.err());

  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && t.capped)) {
    if (result == CURLE_WRITE_ERROR && t.sinkRefused) return fail("http: the answer's body was refused");
    std::string detail = curlError[0] ? curlError : curl_easy_strerror(result);
    while (!detail.empty() && detail.back() == '\n') detail.pop_back();
    return fail(fmt::format("{} {}: {}", request.method, request.url, detail));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  // HTTP/2 has no reason phrase on the wire.
  if (t.response.statusLine.empty() || t.response.statusLine == std::to_string(status)) {
    std::string_view text = httpStatusText(t.response.status);
    t.response.statusLine = text.empty() ? std::to_string(status) : fmt::format("{} {}", status, text);
  }
  return std::move(t.response);
}

std::string_view redirectProtocols(std::string_view url) {
  constexpr std::string_view https = "https:";
  bool secure = url.size() >= https.size() && std::equal(https.begin(), https.end(), url.begin(), [](char a, char b) {
                  return a == std::tolower(static_cast<unsigned char>(b));
                });
  return secure ? "https" : "http,https";
}

std::string_view httpStatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace vlm
