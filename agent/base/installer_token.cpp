/*
 * Looks for an enrolment token in an installer's last bytes, then in its name. An unreadable or
 * short file yields an empty trailer token rather than an error, so the search goes on to the
 * name.
 */
#include "agent/base/installer_token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/base/patterns.h"
#include "agent/lib/fd.h"
#include "agent/lib/self.h"
#include "agent/lib/text.h"

namespace vlm {

namespace {
constexpr std::size_t trailerWindow = 128;
}

std::string enrollTail(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || st.st_size < static_cast<off_t>(trailerWindow)) return {};
  std::string tail(trailerWindow, '\0');
  std::size_t got = 0;
  while (got < trailerWindow) {
    // A read may return fewer bytes than asked, so the offset moves with `got`: in a 1000-byte
    // file with 28 bytes read, the next read starts at 900.
    ssize_t n = ::pread(fd.get(), tail.data() + got, trailerWindow - got,
                        st.st_size - static_cast<off_t>(trailerWindow) + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the file shrank after fstat; going on would loop forever.
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  return findFirst(Pattern::enrollTrailer, tail).value_or("");
}

std::string tokenFromFile(const std::string& path) {
  if (std::string token = enrollTail(path); !token.empty()) return token;
  return findFirst(Pattern::enrollTokenInName, baseName(path)).value_or("");
}

std::string tokenFromName(const std::string& path) {
  std::string self = ownPath();
  return tokenFromFile(self.empty() ? path : self);
}

}  // namespace vlm
