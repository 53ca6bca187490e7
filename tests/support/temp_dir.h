// A private temporary folder for one test, removed afterwards, and the agent's data directory
// pointed at it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vlm::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vellmor-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets VELLMOR_AGENT_DIR to a fresh folder for the test's lifetime.
class AgentDir : public TempDir {
 public:
  AgentDir() {
    if (const char* old = std::getenv("VELLMOR_AGENT_DIR")) old_ = old;
    ::setenv("VELLMOR_AGENT_DIR", (path() + "/data").c_str(), 1);
  }
  ~AgentDir() {
    if (old_.empty()) ::unsetenv("VELLMOR_AGENT_DIR");
    else ::setenv("VELLMOR_AGENT_DIR", old_.c_str(), 1);
  }
  std::string data(const std::string& name) const { return path() + "/data/" + name; }

 private:
  std::string old_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace vlm::testing
