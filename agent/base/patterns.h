// The validation patterns: one table of regular expressions, compiled once before any task starts
// and only read afterwards. Matching runs in linear time, so hostile input cannot stall it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vlm {

enum class Pattern {
  packageID,         // application package ID
  packageVersion,    // application package version
  productCode,       // GUID in braces of an application removal
  helpUploadID,      // help-image upload order on the control channel
  fileRunArg,        // one argument of a file run
  fileRunName,       // lower-cased file name of a file run
  fileRunSHA256,     // lower-case hex SHA-256 of a file run
  fileRunID,         // lower-case UUID run ID of a file run
  enrollTokenInName, // enrolment token anywhere in a file name (unanchored)
  enrollTrailer,     // enrolment trailer at the very end of an installer; group 1 is the token
  macUpdateName,     // one macOS update name
  powerID,           // ID of a power order
  sosName,           // a program file name that starts SOS mode
  sosInviteInName,   // SOS invitation key in a file name (unanchored); group 1 is the key
  sosResume,         // SOS resume value
  enrollToken,       // enrolment token, the whole value
  controlChars,      // runs of control characters
  sosInvite,         // SOS invitation key, the whole value
  sosTrailer,        // SOS trailer at the very end of a download; group 1 is the key
  updateID,          // update ID of an update-install order (UUID, either case)
  pingHost,          // host name or address of a ping probe
};

// Compiles every pattern. The entry point calls it before any task starts; the first use would
// compile them otherwise (safely, once).
void compilePatterns();

// True when the pattern matches `text` (anchored patterns match the whole value).
bool matches(Pattern p, std::string_view text);

// The first match in `text`: capture group 1 when the pattern has one, else the whole match.
std::optional<std::string> findFirst(Pattern p, std::string_view text);

// `text` with every match replaced by `with`.
std::string replaceAll(Pattern p, std::string_view text, std::string_view with);

}  // namespace vlm
