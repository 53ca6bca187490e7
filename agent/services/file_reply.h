// The file server's replies: `type` "fs" and the request's `id` first, then the operation's keys in
// the order they are added. Internal to the file server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/lib/error.h"
#include "agent/lib/json.h"

namespace vlm {

std::string plain(const Error& e);

class replyText {
 public:
  explicit replyText(std::uint32_t id) {
    w_.beginObject().key("type").value("fs").key("id").value(static_cast<std::uint64_t>(id));
  }
  template <class T>
  replyText& add(std::string_view key, const T& v) {
    w_.key(key);
    json::write(w_, v);
    return *this;
  }
  replyText& add(std::string_view key, const char* v) {
    w_.key(key).value(v);
    return *this;
  }
  std::string take() {
    w_.endObject();
    return w_.take();
  }

 private:
  json::Writer w_;
};

inline std::string failureText(std::uint32_t id, const Error& err) { return replyText(id).add("error", plain(err)).take(); }

}  // namespace vlm
