// Finding the organisation's enrolment token inside a downloaded installer: in a trailer line at
// the very end of the file, or in the file's name.
#pragma once

#include <string>

namespace vlm {

// The token of the running program's own file (`path` when its own path is unknown): see
// tokenFromFile.
std::string tokenFromName(const std::string& path);

// The token of the installer file at `path`: its trailer first, else the first token in the file's
// base name; empty when there is none.
std::string tokenFromFile(const std::string& path);

// The token in the trailer "\nVELLMOR-ENROLL <token>\n" that must lie within the last 128 bytes;
// empty when the file is shorter than 128 bytes or has none.
std::string enrollTail(const std::string& path);

}  // namespace vlm
