// termSOS: support mode in a plain terminal. Questions are answered with a typed line; the end of
// input (Ctrl+D) ends the run.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/lib/file.h"
#include "agent/lib/line_reader.h"
#include "agent/lib/text.h"
#include "agent/sos/sos_ui.h"
#include "build_settings.h"

namespace vlm {

namespace {

// Long enough for any answer; a longer line is no answer and ends the dialogue like the end of input.
constexpr std::size_t termMaxLine = 64 * 1024;

class termSOS final : public sosUI {
 public:
  termSOS(int inFd, int outFd) : outFd_(outFd) {
    auto reader = LineReader::open(inFd, termMaxLine);
    print(std::string("VelloSOS ") + VELLMOR_VERSION + "\n" + sosNever + "\n");
    if (!reader) {
      finish();
      return;
    }
    reader_.emplace(std::move(*reader));
    thread_ = std::thread([this] { readLoop(); });
  }

  ~termSOS() override {
    close();
    if (thread_.joinable()) thread_.join();
  }

  bool Ask(const sosTrust& trust) override {
    print(askText(trust.Name, trust.Verified, trust.Phone) + "\nAllow? (y/n) ");
    return nextLine() == "y";
  }

  void Code(const std::string& shown, bool) override {
    if (!shown.empty()) print("Code: " + shown + "\n");
  }

  bool Confirm(const std::string& title, const std::string& body) override {
    print(title + "\n" + body + "\n(y/n) ");
    return nextLine() == "y";
  }

  Waitable& Done() override { return done_; }
  void Elevated(bool, bool) override {}
  // The person ends everything with the end of input; nothing ends only the session here.
  Waitable& Ended() override { return ended_; }
  bool Keep() override { return true; }

  void Session(bool on, const std::string& name) override {
    if (!on) return;
    std::string shown = sosClean(name, sosLimits::barName);
    print("Vellmor is connected · " + (shown.empty() ? std::string(sosNoName) : shown) + " · press Ctrl+D to end\n");
  }

  void Status(const std::string& text) override { print(text + "\n"); }

  void close() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;  // a reader that holds a line lets it go too
    }
    cv_.notify_all();
    if (reader_) reader_->stop();
    else finish();
  }

 private:
  void print(const std::string& text) { (void)writeAll(outFd_, text); }

  // The next typed line; empty once the input has ended.
  std::string nextLine() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return line_.has_value() || isDone_; });
    if (!line_) return {};
    std::string got = std::move(*line_);
    line_.reset();
    cv_.notify_all();
    return got;
  }

  void readLoop() {
    for (;;) {
      auto line = reader_->next();
      if (!line) break;
      std::unique_lock lock(mu_);
      line_ = toLower(trimSpace(*line));
      cv_.notify_all();
      // Held until a question takes it, so that a line typed early answers the next question.
      cv_.wait(lock, [&] { return !line_.has_value() || stopping_; });
      if (stopping_) break;
    }
    finish();
  }

  void finish() {
    {
      std::lock_guard lock(mu_);
      if (isDone_) return;
      isDone_ = true;
      line_.reset();
    }
    cv_.notify_all();
    done_.changed();
  }

  const int outFd_;
  std::mutex mu_;  // guards line_ and stopping_; isDone_ is written under it
  std::condition_variable cv_;
  std::optional<std::string> line_;
  bool stopping_ = false;
  std::atomic<bool> isDone_{false};
  LevelSignal done_{[this] { return isDone_.load(); }};
  Signal ended_;
  std::optional<LineReader> reader_;
  std::thread thread_;  // last: it uses everything above
};

}  // namespace

std::unique_ptr<sosUI> newTermSOSOn(int inFd, int outFd) { return std::make_unique<termSOS>(inFd, outFd); }

}  // namespace vlm
