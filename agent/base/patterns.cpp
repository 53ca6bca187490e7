/*
 * Compiles one regular expression per Pattern value and answers match, search and replace requests
 * from that set. table() pairs the values with their expressions, Compiled puts each one in the
 * slot numbered by its value, and re() finds it there by index. The public functions share this
 * set, so the first use builds it unless compilePatterns() already has.
 */
#include "agent/base/patterns.h"

#include <re2/re2.h>

#include <array>
#include <memory>

#include "build_settings.h"

namespace vlm {

namespace {

// The enrolment-token form: the prefix, an underscore and 40 URL-safe characters.
const std::string tokenForm = std::string(VELLMOR_TOKEN_PREFIX) + "_[A-Za-z0-9_-]{40}";

struct Entry {
  Pattern id;
  std::string expr;
  // Trailers are matched against raw file bytes, which need not be UTF-8.
  bool bytes = false;
};

// Every Pattern value needs a row here, since a missing one leaves a null slot that re() would
// dereference. Row order is free, but a new value also raises both array sizes of 21.
std::array<Entry, 21> table() {
  return {{
      {Pattern::packageID, R"(^[A-Za-z0-9][A-Za-z0-9._+-]{1,119}$)"},
      {Pattern::packageVersion, R"(^[A-Za-z0-9][A-Za-z0-9._+-]{0,39}$)"},
      {Pattern::productCode,
       R"(^\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\}$)"},
      {Pattern::helpUploadID, R"(^[A-Za-z0-9_-]{20,80}$)"},
      {Pattern::fileRunArg, R"(^[A-Za-z0-9/._:=+,@{}%-]{1,120}$)"},
      {Pattern::fileRunName, R"(^[A-Za-z0-9._ -]{1,120}\.(msi|exe|ps1)$)"},
      {Pattern::fileRunSHA256, R"(^[0-9a-f]{64}$)"},
      {Pattern::fileRunID, R"(^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$)"},
      {Pattern::enrollTokenInName, tokenForm},
      {Pattern::enrollTrailer, "\nVELLMOR-ENROLL (" + tokenForm + ")\n\\z", true},
      {Pattern::macUpdateName, R"(^[A-Za-z0-9][A-Za-z0-9 ._+:@~()-]{0,199}$)"},
      {Pattern::powerID, R"(^[A-Za-z0-9_-]{8,64}$)"},
      {Pattern::sosName, R"((?i)^vellmor[ _-]?sos)"},
      {Pattern::sosInviteInName, R"(k_([0-9a-f]{24}))"},
      {Pattern::sosResume, R"(^[a-f0-9]{32}$)"},
      {Pattern::enrollToken, "^" + tokenForm + "$"},
      {Pattern::controlChars, R"([\x00-\x1f\x7f]+)"},
      {Pattern::sosInvite, R"(^[a-f0-9]{24}$)"},
      {Pattern::sosTrailer, "\nVELLMOR-SOS ([a-f0-9]{24})\n\\z", true},
      {Pattern::updateID, R"(^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$)"},
      {Pattern::pingHost, R"(^[A-Za-z0-9.:-]{1,253}$)"},
  }};
}

struct Compiled {
  std::array<std::unique_ptr<RE2>, 21> re;

  Compiled() {
    for (const Entry& e : table()) {
      RE2::Options opt;
      // With logging off, an expression that RE2 cannot compile leaves no message and matches
      // nothing.
      opt.set_log_errors(false);
      if (e.bytes) opt.set_encoding(RE2::Options::EncodingLatin1);
      re[static_cast<std::size_t>(e.id)] = std::make_unique<RE2>(e.expr, opt);
    }
  }
};

const Compiled& compiled() {
  static const Compiled c;
  return c;
}

const RE2& re(Pattern p) { return *compiled().re[static_cast<std::size_t>(p)]; }

}  // namespace

void compilePatterns() { (void)compiled(); }

bool matches(Pattern p, std::string_view text) { return RE2::PartialMatch(text, re(p)); }

std::optional<std::string> findFirst(Pattern p, std::string_view text) {
  const RE2& r = re(p);
  re2::StringPiece groups[2];
  // Group 0 is the whole match, so index n - 1 is group 1 when there is one: for sosInviteInName,
  // "k_" plus 24 hex digits yields only the digits.
  int n = r.NumberOfCapturingGroups() >= 1 ? 2 : 1;
  if (!r.Match(text, 0, text.size(), RE2::UNANCHORED, groups, n)) return std::nullopt;
  return std::string(groups[n - 1].data(), groups[n - 1].size());
}

std::string replaceAll(Pattern p, std::string_view text, std::string_view with) {
  std::string out(text);
  // RE2 reads the replacement as a rewrite string in which \1 means group 1, so a literal
  // backslash must be doubled.
  RE2::GlobalReplace(&out, re(p), with);
  return out;
}

}  // namespace vlm
