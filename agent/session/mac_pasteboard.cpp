#include "agent/session/mac_pasteboard.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "agent/base/log.h"
#include "agent/native/vlm.h"

namespace vlm {

namespace {

// The seam's last failure, read once; empty when there was none.
std::string lastFailure() {
  std::unique_ptr<char, decltype(&std::free)> e(vlm_clip_error(), std::free);
  return e ? std::string(e.get()) : std::string();
}

class macPasteboard final : public pasteboard {
 public:
  std::uint64_t count() override { return vlm_clip_count(); }

  content read() override {
    int kind = VLM_CLIP_NONE;
    std::size_t len = 0;
    std::unique_ptr<std::uint8_t, decltype(&std::free)> buf(vlm_clip_read(&kind, &len), std::free);
    if (std::string why = lastFailure(); !why.empty()) logf("clipboard: could not read it: {}", why);
    content c;
    switch (kind) {
      case VLM_CLIP_TEXT: c.what = kind::text; break;
      case VLM_CLIP_PNG: c.what = kind::picture; break;
      case VLM_CLIP_FILES: c.what = kind::files; return c;
      default: return c;
    }
    if (buf) c.bytes.assign(reinterpret_cast<const char*>(buf.get()), len);
    return c;
  }

  Result<std::uint64_t> set(std::string_view text, std::string_view picture) override {
    std::uint64_t n = vlm_clip_set(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                                   reinterpret_cast<const std::uint8_t*>(picture.data()), picture.size());
    if (n == 0) {
      std::string why = lastFailure();
      logf("clipboard: could not write it: {}", why);
      return fail(why.empty() ? "the clipboard could not be written" : why);
    }
    return n;
  }

  void clear() override {
    vlm_clip_clear();
    if (std::string why = lastFailure(); !why.empty()) logf("clipboard: could not clear it: {}", why);
  }
};

}  // namespace

std::shared_ptr<pasteboard> systemPasteboard() { return std::make_shared<macPasteboard>(); }

}  // namespace vlm
