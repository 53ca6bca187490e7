// HTTP requests over one shared libcurl client: connections are reused across requests and tasks,
// proxies come from the environment (http_proxy, https_proxy, no_proxy), TLS certificates are
// verified against the system store, and the caller's context is the only time limit.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/lib/context.h"
#include "agent/lib/error.h"

namespace vlm {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // At most this many bytes of the answer are kept (or given to onBody); the transfer stops there
  // without an error and the response is marked truncated. 0: no limit.
  std::size_t maxBody = 0;
  // When set, the answer's body goes here piece by piece instead of into HttpResponse::body;
  // returning false stops the transfer with an error.
  std::function<bool(std::string_view)> onBody;
  // When set, called with the final answer's status before the first piece of its body is taken
  // (not at all for an answer without a body); returning false ends the transfer there, without
  // an error: the response comes back with its status and without the body.
  std::function<bool(int status)> onStatus;
};

struct HttpResponse {
  int status = 0;
  // The code, a blank and the reason phrase, e.g. "502 Bad Gateway".
  std::string statusLine;
  std::string body;
  // The body was cut at maxBody.
  bool truncated = false;
};

// Sends a request and waits for the whole answer, or until `ctx` ends (then the transfer is
// aborted at once and the context's error returned). Transport failures are errors; any HTTP
// status is a response. Safe from many tasks at once.
Result<HttpResponse> httpSend(const Context& ctx, const HttpRequest& request);

// The schemes a redirect from `url` may lead to: only https from an https address, so that a
// redirect can never strip TLS from a request that carries a token.
std::string_view redirectProtocols(std::string_view url);

// The standard reason phrase of a status code ("Not Found"), empty when unknown.
std::string_view httpStatusText(int status);

}  // namespace vlm
