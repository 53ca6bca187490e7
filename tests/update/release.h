// What the update tests share: an update key made for the test, releases signed with it, and a
// server on 127.0.0.1 that serves their files as the console does.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "agent/base/checkin_answer.h"
#include "agent/base/config.h"
#include "agent/lib/crypto.h"
#include "agent/update/update_sign.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_key.h"
#include "tests/support/test_server.h"

namespace vlm::testing {

// While it lives, its key is the agent's update key.
class UpdateSigner : public TestKey {
 public:
  UpdateSigner() { setUpdateKey(publicKey()); }
  ~UpdateSigner() { setUpdateKey(""); }

  // A signed description of `content` under the file name `file`.
  updateInfo release(const std::string& version, const std::string& file, const std::string& content) const {
    updateInfo info{version, file, sha256Hex(content), static_cast<std::int64_t>(content.size()), "", nullptr};
    info.sig = sign(signedReleaseText(info));
    return info;
  }
};

// Bytes of a release file: `size` bytes that differ along the way, so a misplaced piece shows.
inline std::string programBytes(std::size_t size, char salt = 'a') {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + static_cast<unsigned char>(salt)) & 0xff);
  return s;
}

inline constexpr std::size_t oneMiB = 1'048'576;

// Serves "/api/agent/update/<name>" from a table the test fills; anything else is 404. A served
// answer can be replaced by the test's own handler.
class ReleaseServer {
 public:
  ReleaseServer()
      : server_([this](const httplib::Request& req, httplib::Response& res) {
          Handler h;
          std::string body;
          bool found = false;
          {
            std::lock_guard lock(mu_);
            h = handler_;
            auto it = files_.find(req.path);
            if (it != files_.end()) {
              found = true;
              body = it->second;
            }
          }
          if (h) return h(req, res);
          if (!found) {
            res.status = 404;
            res.set_content("{\"error\":\"no such release\"}", "application/json");
            return;
          }
          res.set_content(body, "application/octet-stream");
        }) {}

  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  void serve(const std::string& file, std::string content) {
    std::lock_guard lock(mu_);
    files_["/api/agent/update/" + file] = std::move(content);
  }
  void answerWith(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }

  Config config() const { return Config{server_.base(), "dev-1", "device-token", false, ""}; }
  std::vector<SeenRequest> seen() const { return server_.seen(); }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  Handler handler_;
  TestServer server_;  // last: its thread uses the table above
};

inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline bool fileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace vlm::testing
