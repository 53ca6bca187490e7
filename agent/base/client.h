// The server's HTTP API: every request goes through post(), which fixes the headers, the JSON
// body, the 1 MiB answer limit and how an error status becomes an error.
#pragma once

#include <string>
#include <string_view>

#include "agent/lib/context.h"
#include "agent/lib/error.h"
#include "agent/lib/json.h"

namespace vlm {

// Bytes of an answer that are read; the rest is ignored.
inline constexpr std::size_t maxAnswerBytes = 1'048'576;

// The server's base address from what a user or installer gave: scheme, "://" and host (with its
// port), nothing else. http is allowed only for this computer itself.
Result<std::string> checkServer(std::string_view address);

// What post() gives back: the HTTP status (0 when no answer arrived) and the error.
struct PostResult {
  int status = 0;
  Error err;
};

// Posts `body` (JSON text) to base + path, with the device token when one is given. On success the
// answer's body is stored in `answer` when given. Status 300 and above is an error whose text is
// the answer's `error` member or the status line.
PostResult postText(const Context& ctx, const std::string& base, std::string_view path, const std::string& token,
                    const std::string& body, std::string* answer);

// Encodes `request`, posts it, and decodes a successful answer into `result` (when given). An
// answer that cannot be decoded is "the server's answer could not be read: ..." with its status.
template <class Req, class Res = std::nullptr_t>
PostResult post(const Context& ctx, const std::string& base, std::string_view path, const std::string& token,
                const Req& request, Res* result = nullptr) {
  std::string answer;
  constexpr bool wantsAnswer = !std::is_same_v<Res, std::nullptr_t>;
  PostResult r = postText(ctx, base, path, token, json::encode(request), wantsAnswer ? &answer : nullptr);
  if constexpr (wantsAnswer) {
    if (!r.err && result) {
      if (Error e = json::decode(answer, *result)) r.err = errorf("the server's answer could not be read: {}", e);
    }
  }
  return r;
}

}  // namespace vlm
