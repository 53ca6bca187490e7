// Support mode's files: the invite in the program file, the installer download and its stage
// folder, the self-removal rule, and the failure pause.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "agent/base/patterns.h"
#include "agent/lib/fd.h"
#include "agent/lib/file.h"
#include "agent/lib/http.h"
#include "agent/lib/os.h"
#include "agent/lib/self.h"
#include "agent/lib/text.h"
#include "agent/sos/sos.h"
#include "build_settings.h"

namespace vlm {

namespace {

constexpr std::size_t trailerSize = 64;
// Bytes of an error answer quoted in the error.
constexpr std::size_t errorTextMax = 300;

// The invite in the last 64 bytes of the file, when they end with its trailer line.
std::string inviteInTrailer(const std::string& path) {
  auto tail = readTail(path, trailerSize);
  return tail ? findFirst(Pattern::sosTrailer, *tail).value_or("") : "";
}

// A path cleaned as a path library would: repeated and trailing slashes and "." elements dropped,
// ".." taken back where it can be.
std::string cleanPath(std::string_view p) {
  bool absolute = p.starts_with('/');
  std::vector<std::string_view> parts;
  for (std::string_view e : split(p, '/')) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!absolute) parts.push_back(e);
      continue;
    }
    parts.push_back(e);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace

bool isSOS(std::string_view path) { return matches(Pattern::sosName, baseName(path)); }

std::string sosInviteFrom(const char* envValue, const std::string& programFile, const std::string& firstWord) {
  if (envValue && matches(Pattern::sosInvite, envValue)) return envValue;
  if (std::string key = inviteInTrailer(programFile.empty() ? firstWord : programFile); !key.empty()) return key;
  return findFirst(Pattern::sosInviteInName, baseName(firstWord)).value_or("");
}

std::string sosInvite() { return sosInviteFrom(std::getenv("VELLMOR_SOS_INVITE"), ownPath(), startWord()); }

Result<std::string> sosInstallURL(std::string_view server, std::string_view token, std::string_view processor) {
  if (!matches(Pattern::enrollToken, token)) return fail("not an enrollment token");
  std::string_view base = server;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/api/agent/dl/" + std::string(token) + "?os=" +
         (processor == "arm64" ? "windows-arm64" : "windows");
}

std::string sosStageDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  if (!base.ends_with('/')) base += '/';
  return base + "Vellmor Setup";
}

Result<std::string> sosDownloadInstaller(const Context& ctx, const std::string& server, const std::string& token) {
  auto url = sosInstallURL(server, token, "amd64");
  if (!url) return fail(url.error());
  auto [limited, cancel] = withTimeout(ctx, sosTiming::downloadLimit);

  // The body goes straight into the file once the answer is known to be good.
  std::string dir = sosStageDir(), path, early;
  Fd out;
  Error fileErr;
  int status = 0;
  std::size_t written = 0;
  HttpRequest req;
  req.url = *url;
  req.headers = {{"User-Agent", "VellmorSOS/" VELLMOR_VERSION}};
  req.onBody = [&](std::string_view piece) {
    if (status != 200) {
      early.append(piece.substr(0, errorTextMax - early.size()));
      return early.size() < errorTextMax;  // the rest of an error answer is not wanted
    }
    if (written >= sosTiming::downloadMax) return true;  // cut there, without an error
    piece = piece.substr(0, sosTiming::downloadMax - written);
    if (!out) {
      for (std::size_t at = 1; at < dir.size(); ++at)
        if (dir[at] == '/') ::mkdir(dir.substr(0, at).c_str(), 0755);
      ::mkdir(dir.c_str(), 0755);
      std::string pattern = dir + "/VellmorAgent-XXXXXX.exe";
      int fd = ::mkstemps(pattern.data(), 4);
      if (fd < 0) {
        fileErr = Error(fmt::format("create {}: {}", pattern, os::errorText(errno)));
        return false;
      }
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      out.reset(fd);
      path = pattern;
    }
    if (Error e = writeAll(out.get(), piece)) {
      fileErr = e;
      return false;
    }
    written += piece.size();
    return true;
  };
  req.onStatus = [&](int code) {
    status = code;
    return true;
  };
  auto res = httpSend(limited, req);
  auto discard = [&] {
    out.reset();
    if (!path.empty()) ::unlink(path.c_str());
  };
  if (fileErr) {
    discard();
    return fail(fileErr);
  }
  if (status == 0 && res) status = res->status;  // an answer without a body
  if (status != 0 && status != 200) {
    discard();
    return fail(fmt::format("Vellmor answered {}: {}", status, trimSpace(early)));
  }
  if (!res) {
    discard();
    return fail(res.error());
  }
  // An empty installer is still a file.
  if (!out && !req.onBody("")) return fail(fileErr);
  if (::close(out.release()) != 0) {
    Error e(fmt::format("close {}: {}", path, os::errorText(errno)));
    ::unlink(path.c_str());
    return fail(e);
  }
  return path;
}

bool sosDeleteOK(std::string_view path, std::string_view protectedDir, bool keep, bool staged) {
  if (path.empty() || !isSOS(path)) return false;
  if (!protectedDir.empty()) {
    std::string p = toLower(cleanPath(path)), dir = toLower(cleanPath(protectedDir));
    if (p.starts_with(dir + "/")) return false;
  }
  if (path.find_first_of("\"%^&|<>\r\n") != std::string_view::npos) return false;
  return staged || !keep;
}

void sosFail(const Error& e, std::istream& in, std::ostream& out, std::ostream& err) {
  err << "Error: " << e.message() << "\n" << std::flush;
  out << "\nPress Enter to close this window." << std::flush;
  std::string line;
  std::getline(in, line);
}

void sosFail(const Error& e) { sosFail(e, std::cin, std::cout, std::cerr); }

}  // namespace vlm
