// Small text helpers shared by every subsystem.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vlm {

// Decodes the UTF-8 sequence that starts at s[i]: its length, with the code point in `cp`, or 0
// when the bytes there are not valid UTF-8 (overlong forms and surrogates included).
std::size_t decodeUtf8(std::string_view s, std::size_t i, std::uint32_t& cp);

// `s` in double quotes with backslash escapes, as "%q" prints it: \" \\ \a \b \f \n \r \t \v,
// other control characters and bytes that are not UTF-8 as \xNN, other unprintable characters as
// \uNNNN. Printable UTF-8 stays as it is.
std::string quote(std::string_view s);

// `s` with every control character written as an escape, so that a text from outside can never
// end a log line early or reach a terminal as a command: \n \r \t, other C0 controls and DEL as
// \xNN, C1 controls and the Unicode line and paragraph separators as \uNNNN. Everything else,
// bytes that are not UTF-8 included, stays as it is.
std::string escapeControls(std::string_view s);

// `s` without leading and trailing white space (blank, tab, line breaks, vertical tab, form feed).
std::string_view trimSpace(std::string_view s);

// ASCII upper and lower case.
std::string toUpper(std::string_view s);
std::string toLower(std::string_view s);

// `s` split at every `sep`; an empty `s` gives one empty part.
std::vector<std::string_view> split(std::string_view s, char sep);

// The words of `s`, separated by any run of white space (blank, tab, line break, ...).
std::vector<std::string_view> fields(std::string_view s);

// The last path element: everything after the final "/" (trailing slashes ignored).
std::string_view baseName(std::string_view path);

}  // namespace vlm
