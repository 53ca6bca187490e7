/*
 * Turns a typed server address into a plain base URL and sends JSON text to paths below it. The
 * result of checkServer ends without a slash, so the path given to postText has to bring its own.
 * Transport failures, error statuses and successes all come back in one PostResult.
 */
#include "agent/base/client.h"

#include <boost/url/parse.hpp>

#include "agent/lib/http.h"
#include "agent/lib/text.h"
#include "build_settings.h"

namespace vlm {

Result<std::string> checkServer(std::string_view address) {
  std::string_view trimmed = address;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  auto url = boost::urls::parse_uri(trimmed);
  if (!url || !url->has_authority() || url->encoded_host().empty())
    return fail(fmt::format("not a server address: {}", quote(address)));
  std::string host(url->encoded_host());
  std::string bare = host;
  // An IPv6 literal keeps its brackets in a URL, so "[::1]" has to become "::1" before the
  // comparison below.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  bool local = bare == "localhost" || bare == "127.0.0.1" || bare == "::1";
  std::string scheme = toLower(std::string(url->scheme()));
  if (scheme == "https" || (scheme == "http" && local))
    return scheme + "://" + std::string(url->encoded_host_and_port());
  return fail("the server address must start with https://");
}

namespace {
struct ErrorBody {
  std::string error;
};
constexpr auto jsonFields(const ErrorBody*) { return std::tuple{json::field("error", &ErrorBody::error)}; }
}  // namespace

PostResult postText(const Context& ctx, const std::string& base, std::string_view path, const std::string& token,
                    const std::string& body, std::string* answer) {
  HttpRequest req;
  req.method = "POST";
  req.url = base + std::string(path);
  req.body = body;
  req.maxBody = maxAnswerBytes;
  req.headers = {{"Content-Type", "application/json"},
                 {"User-Agent", "VellmorAgent/" VELLMOR_VERSION},
                 {"X-Agent-Build", "darwin/amd64"}};
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);

  auto res = httpSend(ctx, req);
  if (!res) return {0, res.error()};
  if (res->status < 300) {
    if (answer) *answer = std::move(res->body);
    return {res->status, {}};
  }
  // A body that is not JSON is no second failure: `error` stays empty and the status line becomes
  // the text.
  ErrorBody eb;
  (void)json::decode(res->body, eb, {.lenient = true});
  return {res->status, Error(eb.error.empty() ? res->statusLine : eb.error)};
}

}  // namespace vlm
