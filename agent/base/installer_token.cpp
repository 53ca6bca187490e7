#include "agent/base/installer_token.h"

#include "agent/base/patterns.h"
#include "agent/lib/file.h"
#include "agent/lib/self.h"
#include "agent/lib/text.h"

namespace vlm {

namespace {
constexpr std::size_t trailerWindow = 128;
}

std::string enrollTail(const std::string& path) {
  auto tail = readTail(path, trailerWindow);
  return tail ? findFirst(Pattern::enrollTrailer, *tail).value_or("") : "";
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
