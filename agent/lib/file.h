// Whole-file reads and writes: every byte or an error, and replacing a file so that a crash at any
// moment leaves either the old or the new content, never a torn one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "agent/lib/error.h"

namespace vlm {

// Writes all of `data` to `fd`, going on after short and interrupted writes. The error is the
// system's text ("No space left on device").
Error writeAll(int fd, std::string_view data);

// The whole content of the file. Errors read "open <path>: <text>" or "read <path>: <text>".
Result<std::string> readFile(const std::string& path);

// The last `n` bytes of the file; none when it cannot be read or is shorter than `n`.
std::optional<std::string> readTail(const std::string& path, std::size_t n);

// Replaces `path` with a file holding `data` and `mode`: written to `path` with ".tmp" appended,
// flushed to the disk, renamed over `path`, and the folder flushed so that the rename itself is on
// the disk. Any failure leaves `path` as it was; the temporary file is removed unless the rename
// itself failed. Errors read "<step> <file>: <text>" (open, write, sync, close, rename).
Error replaceFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace vlm
