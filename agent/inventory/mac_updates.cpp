// Pending Apple software updates from "softwareupdate -l".
#include <openssl/evp.h>

#include <array>

#include <fmt/format.h>

#include "agent/base/patterns.h"
#include "agent/inventory/mac_readers.h"
#include "agent/inventory/tool_text.h"

namespace vlm {

using inventory::splitLines;
using inventory::trimmed;

namespace {

// Shared by the count and the item parser, so that both agree on which lines name an update.
constexpr std::string_view labelMark = "* Label:";

// A listing line that names an update: optional white space, "* Label:".
bool isLabelLine(std::string_view line) { return trimSpace(line).starts_with(labelMark); }

}  // namespace

// Counts label lines without checking the names, so the result can be higher than the number of
// items from macItems, which drops malformed names. Text without label lines gives 0.
int countMacUpdates(std::string_view listing) {
  if (listing.find("No new software available") != std::string_view::npos) return 0;
  int n = 0;
  for (std::string_view line : splitLines(listing))
    if (isLabelLine(line)) ++n;
  return n;
}

std::vector<UpdateItem> macItems(std::string_view listing) {
  std::vector<UpdateItem> items;
  auto lines = splitLines(listing);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = trimSpace(lines[i]);
    if (!line.starts_with(labelMark)) continue;
    std::string label = trimmed(line.substr(labelMark.size()));
    // The name may be handed back to the installer later, so only well-formed names are items.
    if (!matches(Pattern::macUpdateName, label)) continue;
    UpdateItem item;
    // The ID comes from the label, not the title, so the same label gets the same ID at each scan.
    item.id = itemID("mac", label);
    item.kb = label;
    item.title = label;
    item.reboot = "never";
    // The detail line: "Title: …, Version: …, Size: …KiB, Recommended: YES, Action: restart,"
    if (i + 1 < lines.size()) {
      // The index is not moved past the detail line. If the next line is another label instead,
      // its key "* Label" matches nothing here and the outer loop still makes an item of it.
      for (std::string_view part : split(trimSpace(lines[i + 1]), ',')) {
        part = trimSpace(part);
        auto colon = part.find(':');
        std::string_view key = part.substr(0, colon);
        // The test for npos is needed: npos + 1 wraps to 0, and substr would return the whole part
        // as its own value. The empty part after a closing comma ends up here.
        std::string value = colon == std::string_view::npos ? std::string() : trimmed(part.substr(colon + 1));
        if (key == "Title") item.title = value;
        else if (key == "Action" && toLower(value) == "restart") item.reboot = "always";
      }
    }
    item.category = item.title.find("macOS") != std::string::npos ? "macOS update" : "Apple software update";
    items.push_back(std::move(item));
  }
  return items;
}

std::string itemID(std::string_view kind, std::string_view name) {
  // Changing this text or its order changes each ID, so updates already known by their old IDs
  // would look new.
  std::string text = fmt::format("vellmor-item|{}|{}", kind, name);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_sha1(), nullptr);
  // Keeps the low four bits and sets the high ones: 0xab becomes 0x5b.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);  // version 5: name-based, SHA-1
  // Sets the top two bits to 10: 0xff becomes 0xbf.
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  // SHA-1 gives 20 bytes, of which the first 16 are used; the dashes give the 8-4-4-4-12 form of
  // 36 characters.
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", digest[i]);
  }
  return out;
}

std::optional<Updates> readUpdates(const Context& ctx, Runner& runner, Clock& clock) {
  RunResult r = runner.run(ctx, toolLimits::updates, macTools::softwareUpdate, {"-l"});
  // A run that failed but printed something is still parsed, so a partial listing counts.
  if (r.err && r.out.empty()) return std::nullopt;
  Updates u;
  u.pending = countMacUpdates(r.out);
  u.items = macItems(r.out);
  // Without items the security count stays absent and is written as null, even when `pending` is
  // 0.
  if (!u.items.empty()) {
    int security = 0;
    for (const UpdateItem& item : u.items)
      if (item.category == "Security Updates") ++security;
    u.security = security;
  }
  u.scanned_at = rfc3339(clock.wallNow());
  return u;
}

}  // namespace vlm
