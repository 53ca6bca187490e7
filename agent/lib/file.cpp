#include "agent/lib/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/lib/fd.h"
#include "agent/lib/os.h"

namespace vlm {

namespace {
Error fileError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, os::errorText(err)));
}

std::string folderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}
}  // namespace

std::optional<std::string> readTail(const std::string& path, std::size_t n) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || st.st_size < static_cast<off_t>(n)) return std::nullopt;
  std::string tail(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd.get(), tail.data() + got, n - got, st.st_size - static_cast<off_t>(n) + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    got += static_cast<std::size_t>(r);
  }
  return tail;
}

Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(os::errorText(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(fileError("open", path, errno));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fileError("read", path, errno));
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

Error replaceFile(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return fileError("open", tmp, errno);
  auto failed = [&](Error e) {
    fd.reset();
    ::unlink(tmp.c_str());
    return e;
  };
  if (Error e = writeAll(fd.get(), data)) return failed(errorf("write {}: {}", tmp, e));
  // An existing temporary file keeps its mode through O_CREAT.
  if (::fchmod(fd.get(), mode) != 0) return failed(fileError("chmod", tmp, errno));
  // The rename must not publish a file whose content is still only in the page cache.
  if (::fsync(fd.get()) != 0) return failed(fileError("sync", tmp, errno));
  if (::close(fd.release()) != 0) return failed(fileError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fileError("rename", tmp, errno);
  // The rename lives in the folder; until the folder is on the disk a crash can undo it.
  std::string folder = folderOf(path);
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fileError("open", folder, errno);
  if (::fsync(dir.get()) != 0) return fileError("sync", folder, errno);
  return {};
}

}  // namespace vlm
