// jsonSOS: the front app's pipe. Events go out as one JSON object per line; instructions come in
// the same way, read by one task that owns the input.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/lib/file.h"
#include "agent/lib/json.h"
#include "agent/lib/line_reader.h"
#include "agent/sos/sos_ui.h"
#include "build_settings.h"

namespace vlm {

namespace {

struct instruction {
  std::string t;
  std::int64_t id = 0;
  bool allow = false;
};
constexpr auto jsonFields(const instruction*) {
  using json::field;
  return std::tuple{field("t", &instruction::t), field("id", &instruction::id), field("allow", &instruction::allow)};
}

// One open question's answer: given at most once, by the reader or by the end of input.
struct answerSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> value;

  void give(bool v) {
    std::lock_guard lock(mu);
    if (!value) value = v;
    cv.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return value.has_value(); });
    return *value;
  }
};

std::string sessionBar(const std::string& name) {
  std::string shown = sosClean(name, sosLimits::barName);
  return "Vellmor is connected · " + (shown.empty() ? std::string(sosNoName) : shown);
}

class jsonSOS final : public sosUI {
 public:
  jsonSOS(int inFd, int outFd) : outFd_(outFd) {
    auto reader = LineReader::open(inFd, sosLimits::maxLine);
    if (!reader) {
      // Nothing can be read, which is the end of input from the start.
      finish();
      return;
    }
    reader_.emplace(std::move(*reader));
    thread_ = std::thread([this] { readLoop(); });
  }

  ~jsonSOS() override {
    close();
    if (thread_.joinable()) thread_.join();
  }

  bool Ask(const sosTrust& trust) override {
    std::string name = sosClean(trust.Name, sosLimits::name);
    std::string phone = sosClean(trust.Phone, sosLimits::phone);
    if (phone.empty()) phone = VELLMOR_SUPPORT_PHONE;
    auto slot = std::make_shared<answerSlot>();
    {
      std::lock_guard lock(mu_);
      if (ended_) return false;
      std::int64_t id = ++next_;
      waiting_[id] = slot;
      json::Writer w;
      w.beginObject().key("ev").value("ask").key("id").value(id).key("text").value(askText(trust.Name, trust.Verified, trust.Phone));
      w.key("name").value(name).key("verified").value(trust.Verified).key("phone").value(phone).endObject();
      emitLocked(w.take());
    }
    return slot->wait();
  }

  void Code(const std::string& shown, bool invited) override {
    json::Writer w;
    w.beginObject().key("ev").value("code").key("shown").value(shown).key("invited").value(invited).endObject();
    emit(w.take());
  }

  bool Confirm(const std::string& title, const std::string&) override {
    // The front app has no way to grant what these questions ask for on this computer.
    Status("“" + title + "” can only be done on a Windows computer. Nothing was changed on this Mac.");
    return false;
  }

  Waitable& Done() override { return done_; }
  void Elevated(bool, bool) override {}
  Waitable& Ended() override { return endRequest_; }
  bool Keep() override { return true; }

  void Session(bool on, const std::string& name) override {
    std::string cleaned = on ? sosClean(name, sosLimits::name) : std::string();
    json::Writer w;
    w.beginObject().key("ev").value("session").key("on").value(on).key("technician").value(cleaned);
    w.key("bar").value(sessionBar(cleaned)).endObject();
    emit(w.take());
  }

  void Status(const std::string& text) override {
    json::Writer w;
    w.beginObject().key("ev").value("status").key("text").value(text).endObject();
    emit(w.take());
  }

  void close() override {
    if (reader_) reader_->stop();
    else finish();
  }

 private:
  void emit(std::string line) {
    std::lock_guard lock(mu_);
    emitLocked(std::move(line));
  }
  void emitLocked(std::string line) {
    line += '\n';
    // A front app that went away shows up as the end of its input; nothing to do here.
    (void)writeAll(outFd_, line);
  }

  void readLoop() {
    for (;;) {
      auto line = reader_->next();
      if (!line) break;
      if (!line->empty() && line->back() == '\r') line->pop_back();
      handle(*line);
    }
    finish();
  }

  void handle(const std::string& line) {
    instruction in;
    if (json::decode(line, in)) return;
    if (in.t == "answer") {
      std::shared_ptr<answerSlot> slot;
      {
        std::lock_guard lock(mu_);
        auto it = waiting_.find(in.id);
        if (it == waiting_.end()) return;
        slot = std::move(it->second);
        waiting_.erase(it);
      }
      slot->give(in.allow);
    } else if (in.t == "end") {
      endRequest_.send();  // one stays pending; more are dropped
    }
  }

  // The end of input: every open question is answered no, then Done fires.
  void finish() {
    std::map<std::int64_t, std::shared_ptr<answerSlot>> open;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      open.swap(waiting_);
    }
    for (auto& [id, slot] : open) slot->give(false);
    isDone_ = true;
    done_.changed();
  }

  const int outFd_;
  std::mutex mu_;  // guards the output, next_, waiting_ and ended_
  std::int64_t next_ = 0;
  std::map<std::int64_t, std::shared_ptr<answerSlot>> waiting_;
  bool ended_ = false;
  std::atomic<bool> isDone_{false};
  LevelSignal done_{[this] { return isDone_.load(); }};
  Signal endRequest_;
  std::optional<LineReader> reader_;
  std::thread thread_;  // last: it uses everything above
};

}  // namespace

std::unique_ptr<sosUI> newJSONSOSOn(int inFd, int outFd) { return std::make_unique<jsonSOS>(inFd, outFd); }

}  // namespace vlm
