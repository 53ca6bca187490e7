// A screen session on in-memory parts: the relay is one end of a channel pair, the viewer the
// other; the screen source, the direct link and the notices are fakes that record what they get.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "agent/lib/json.h"
#include "agent/session/remote.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;

// One object carries the three interfaces, so pointer, key, monitor and cursor calls end up in a
// single list and their order can be checked. The session calls it on its own thread while the
// test reads, so the list is touched under the mutex alone.
class FakeScreen final : public screen, public monitorScreen, public cursorScreen {
 public:
  void Close() override { *closed = true; }
  Result<const rgbaPicture*> Frame() override { return &picture; }
  void Input(const inputEvent& ev) override {
    std::lock_guard lock(mu);
    inputs.push_back(ev.t + ":" + ev.c);
  }
  monitorList Monitors() override { return {{{0, 0, 1440, 900, true}, {1440, 0, 1920, 1080, false}}, 0, 1}; }
  void SetMonitor(int index) override {
    std::lock_guard lock(mu);
    inputs.push_back("monitor:" + std::to_string(index));
  }
  void ShowCursor(bool on) override {
    std::lock_guard lock(mu);
    inputs.push_back(on ? "cursor:on" : "cursor:off");
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return inputs;
  }
  // Outlives the source, which the session destroys at its end.
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  rgbaPicture picture;
  std::mutex mu;
  std::vector<std::string> inputs;
};

// Toasts, waits and badge changes all pass through add into one list, which lets a test check
// their order relative to each other. waitToast records and returns at once, so the end of a
// session does not hold up the test.
class FakeNotices final : public sessionNotices {
 public:
  void showToast(std::string_view kind, std::string_view text) override { add(std::string(kind) + ": " + std::string(text)); }
  void waitToast(const Context&) override { add("wait"); }
  void showRecordingBadge(bool on) override { add(on ? "badge on" : "badge off"); }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return shown;
  }

 private:
  void add(std::string s) {
    std::lock_guard lock(mu);
    shown.push_back(std::move(s));
  }
  std::mutex mu;
  std::vector<std::string> shown;
};

class FakeDirect final : public directLink {
 public:
  bool isOpen() const override { return open; }
  std::uint64_t generation() const override { return 3; }
  bool viewOnly() const override { return false; }
  Error sendText(std::string_view t) override { return record("text " + std::string(t)); }
  Error sendBinary(std::string_view b) override { return record("binary " + std::string(b)); }
  Error sendFast(std::string_view t) override { return record("fast " + std::string(t)); }
  void close() override { open = false; }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return sent;
  }
  std::atomic<bool> open{true};
  std::atomic<bool> failing{false};

 private:
  Error record(std::string s) {
    if (failing) return Error("link broke");
    std::lock_guard lock(mu);
    sent.push_back(std::move(s));
    return {};
  }
  std::mutex mu;
  std::vector<std::string> sent;
};

// One session on fakes; the test speaks as the viewer on `viewer`.
struct Harness {
  FakeScreen* scr = nullptr;  // valid until the session ends
  std::shared_ptr<std::atomic<bool>> screenClosed;
  // Ownership passes to the session through makeDirect; this pointer merely lets a test look
  // inside, so it must not be used once the session has ended.
  FakeDirect* direct = nullptr;
  std::shared_ptr<FakeNotices> notices = std::make_shared<FakeNotices>();
  std::unique_ptr<MessageChannel> viewer;
  std::promise<remoteSession*> sessionSeen;
  std::promise<void> release;
  // The future comes from std::async, so its destructor waits for the session to finish. It is
  // declared after the viewer and sessionSeen and is therefore destroyed before them, which keeps
  // both alive for as long as the session's thread can use them.
  std::future<Error> result;
  std::atomic<bool> loopRan{false};

  // The screen loop is a stand-in that only waits, so that the viewer sees the dispatcher's answers alone.
  explicit Harness(bool quiet = false) {
    ChannelPair pair = makeChannelPair(1 << 20, 1 << 18);
    viewer = std::move(pair.b);
    // The parts are copied into the session's thread, and a lambda that holds a unique_ptr cannot
    // be copied. The shared_ptr lets the copies share one channel end; the first dial moves it out
    // and leaves null behind, so a harness serves one dial.
    auto relay = std::make_shared<std::unique_ptr<MessageChannel>>(std::move(pair.a));
    SessionParts parts;
    parts.dial = [relay](const Context&, const std::string&, const std::string&) -> Result<std::unique_ptr<MessageChannel>> {
      return std::move(*relay);
    };
    auto s = std::make_unique<FakeScreen>();
    scr = s.get();
    screenClosed = s->closed;
    auto shared = std::make_shared<std::unique_ptr<FakeScreen>>(std::move(s));
    parts.openScreen = [shared]() -> Result<std::unique_ptr<screen>> { return std::unique_ptr<screen>(std::move(*shared)); };
    auto d = std::make_unique<FakeDirect>();
    direct = d.get();
    auto sharedDirect = std::make_shared<std::unique_ptr<FakeDirect>>(std::move(d));
    parts.makeDirect = [sharedDirect]() -> std::unique_ptr<directLink> { return std::move(*sharedDirect); };
    parts.videoCodecs = [] { return std::vector<std::string>{"h264", "h265"}; };
    parts.notices = notices;
    parts.screenLoop = [this](remoteSession& s) {
      loopRan = true;
      sessionSeen.set_value(&s);
      s.context().wait();
      return Error();
    };
    helperSpec spec;
    spec.Server = "http://relay.test";
    spec.Session = "s";
    spec.Technician = "Ann";
    spec.Quiet = quiet;
    // std::launch::async forces a thread of its own; a deferred call would not start until get(),
    // and the test would wait for a caps message that nobody sends. spec and parts are captured by
    // value because the constructor's locals are gone while the session still runs.
    result = std::async(std::launch::async, [spec, parts] { return runSession(Context::background(), spec, parts); });
  }

  void send(const std::string& text) { ASSERT_FALSE(sendWithin(Context::background(), *viewer, {false, text}, 5s)); }
  // Failures and timeouts come back as text rather than ending the test, so the comparison that
  // follows prints the reason. The "binary " prefix keeps a binary message from passing for a text
  // one with the same bytes.
  std::string next() {
    auto [ctx, cancel] = withTimeout(Context::background(), 10s);
    auto m = viewer->read(ctx);
    return m ? (m->binary ? "binary " : "") + m->data : "read failed: " + m.error().message();
  }
  // What the session answers to a ping sent now: everything it sent before that answer.
  std::vector<std::string> upToPong(std::uint32_t n) {
    // Doubles as a barrier: the tests take the pong as the sign that what they sent before the
    // ping has been handled, and then look at the fakes. A failed read also ends the loop, which
    // would otherwise collect the same failure without end.
    send(R"({"t":"ping","n":)" + std::to_string(n) + "}");
    std::vector<std::string> got;
    std::string pong = R"({"type":"pong","n":)" + std::to_string(n) + "}";
    for (std::string m = next(); m != pong && !m.starts_with("read failed"); m = next()) got.push_back(m);
    return got;
  }
};

TEST(Session, AScreenSessionAnnouncesItselfAndRoutesWhatTheViewerSends) {
  Harness h;
  std::string caps = h.next();
  EXPECT_EQ(caps,
            R"({"type":"caps","picture":2,"direct":2,"version":"0.8.37","power":1,"safe_mode":"","sound":1,"voice":1,)"
            R"("video":["h264","h265"],"clip":2,"ann":1,"print":1,"winsess":0,"track":1})");

  // The first five reach the screen, "whatever" among them: an unknown type is passed on as input.
  // The other five must leave neither input nor answer, including the array and the move whose x
  // is text.
  for (const char* m : {R"({"t":"m","x":0.5,"y":0.5})", R"({"t":"kd","c":"KeyA"})", R"({"t":"mon","v":1})",
                        R"({"t":"cursor","v":0})", R"({"t":"whatever"})", R"({"t":"rtc","kind":"offer"})",
                        R"({"t":"clip","s":"x"})", R"({"t":"q","v":50})", "[1,2]", R"({"t":"m","x":"left"})"})
    h.send(m);
  EXPECT_TRUE(h.upToPong(1).empty());
  EXPECT_EQ(h.scr->seen(), (std::vector<std::string>{"m:", "kd:KeyA", "monitor:1", "cursor:off", "whatever:"}));

  struct Answer {
    const char* ask;
    const char* want;
  } answers[] = {
      {R"({"t":"blank","v":1})",
       R"({"type":"privacy","blank":false,"lock":false,"err":"Blank screen and Lock keyboard and mouse work on Windows computers only."})"},
      {R"({"t":"lock","v":0})", R"({"type":"privacy","blank":false,"lock":false,"err":""})"},
      {R"({"t":"wallpaper","v":1})", R"({"type":"wallpaper","hidden":false,"err":"Hiding the desktop picture works on Windows computers."})"},
      {R"({"t":"wallpaper","v":0})", R"({"type":"wallpaper","hidden":false,"err":""})"},
  };
  for (const Answer& a : answers) {
    h.send(a.ask);
    EXPECT_EQ(h.next(), a.want) << a.ask;
  }

  h.send(R"({"type":"ended"})");
  // get() waits for the session to finish, so the notices are complete when they are compared.
  // h.scr is no longer valid from here on, hence the separate closed flag.
  EXPECT_FALSE(h.result.get());
  EXPECT_TRUE(*h.screenClosed);
  EXPECT_EQ(h.notices->seen(), (std::vector<std::string>{"connected: Ann is connected to this computer.",
                                                         "disconnecting: Disconnecting…",
                                                         "ended: Remote support session ended.", "wait"}));
}

TEST(Session, RecordingShowsTheBadgeOnceAndTheNoticeOnlyWhenNoticesAreShown) {
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "with notices");
    Harness h(quiet);
    h.next();  // caps
    h.send(R"({"type":"rec","on":false})");
    h.send(R"({"type":"rec","on":true})");
    h.send(R"({"type":"rec","on":true})");
    h.upToPong(2);
    h.viewer->close();  // the relay breaks
    EXPECT_FALSE(h.result.get());
    std::vector<std::string> want;
    if (!quiet) want.push_back("connected: Ann is connected to this computer.");
    // The badge appears in quiet mode too; quiet removes the toasts and the wait. It goes off
    // last, after the wait, so it stays while the notice of the lost connection is up.
    want.push_back("badge on");
    if (!quiet) {
      want.push_back("connected: This remote session is being recorded by Vellmor.");
      want.push_back("lost: Connection lost unexpectedly.");
      want.push_back("wait");
    }
    want.push_back("badge off");
    EXPECT_EQ(h.notices->seen(), want);
  }
}

TEST(Session, FlagsAndQueuesTheScreenLoopReads) {
  Harness h(true);
  // Blocks until the screen loop has started. The pointer is good while the session runs, and
  // get_future() may be called once per promise.
  remoteSession* s = h.sessionSeen.get_future().get();
  h.next();  // caps
  h.send(R"({"t":"video","c":"h265","dirty":1})");
  h.upToPong(1);
  EXPECT_EQ(s->videoWanted.load(), 1);
  EXPECT_EQ(s->sharpen.load(), 1);
  EXPECT_TRUE(s->h265Wanted.load());
  EXPECT_TRUE(s->redraw.poll());
  s->redraw.tryTake();

  h.send(R"({"t":"video","c":""})");
  // Nobody pops the queue, because the harness's loop only waits, so ten acknowledgements must
  // overflow it.
  for (std::uint32_t n = 1; n <= 10; ++n) h.send(R"({"t":"ack","n":)" + std::to_string(n) + "}");
  h.send(R"({"t":"notrack"})");
  h.upToPong(2);
  // An empty codec name switches video off and clears the sharpen and H.265 flags that the first
  // message set.
  EXPECT_EQ(s->videoWanted.load(), 0);
  EXPECT_EQ(s->sharpen.load(), 0);
  EXPECT_FALSE(s->h265Wanted.load());
  EXPECT_EQ(s->noTrackGeneration.load(), 3u);
  // The queue holds eight; later acknowledgements are dropped.
  std::vector<std::uint32_t> acks;
  while (auto a = s->acks.tryPop()) acks.push_back(*a);
  EXPECT_EQ(acks, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));

  h.send(R"({"type":"ended"})");
  EXPECT_FALSE(h.result.get());
  EXPECT_TRUE(h.loopRan);
}

TEST(Session, DirectLinkCarriesFramesAndCopiesThemToTheRelayWhileRecorded) {
  Harness h(true);
  remoteSession* s = h.sessionSeen.get_future().get();
  h.next();  // caps

  // A ping that came over the direct link is answered on its fast channel.
  EXPECT_FALSE(s->dispatch(R"({"t":"ping","n":9})", true));
  EXPECT_EQ(h.direct->seen().back(), R"(fast {"type":"pong","n":9})");

  // The length is given because the frame contains zero bytes, at which a plain C string would
  // end.
  ASSERT_FALSE(s->sendFrame(2, std::string("\x02\x01\x00\x00\x00", 5)));
  h.send(R"({"type":"rec","on":true})");
  h.upToPong(1);
  ASSERT_FALSE(s->sendFrame(1, R"({"type":"screen","w":1})"));
  ASSERT_FALSE(s->sendFrame(2, "\x01" "tile"));
  // The recorded copy has byte 5 in front, then 0 for a text frame or 1 for a binary one, then the
  // frame itself. For the tile, 2 + 5 = 7 bytes follow the 7 of "binary ", which makes 14.
  EXPECT_EQ(h.next(), std::string("binary \x05\x00", 9) + R"({"type":"screen","w":1})");
  EXPECT_EQ(h.next(), std::string("binary \x05\x01\x01" "tile", 14));

  // A link that fails is closed, and the frame goes to the relay instead.
  h.direct->failing = true;
  ASSERT_FALSE(s->sendFrame(2, "\x01" "next"));
  EXPECT_FALSE(h.direct->isOpen());
  // The frame arrives without the two bytes that mark a recorded copy, since the relay is now its
  // normal path.
  EXPECT_EQ(h.next(), "binary \x01" "next");
  EXPECT_EQ(h.direct->seen().size(), 4u);  // the pong and the three frames before the failure

  h.viewer->close();
  EXPECT_FALSE(h.result.get());
}

TEST(Session, DirectLinkAdmitsOnlyWhatItsModeAllows) {
  struct Case {
    std::string message;
    bool full, viewOnly;
  } cases[] = {
      {R"({"t":"m","x":0.1})", true, false},
      {R"({"t":"kd","c":"KeyA"})", true, false},
      {R"({"t":"ann"})", true, false},
      {R"({"t":"ack","n":1})", true, true},
      {R"({"t":"ping","n":1})", true, true},
      {R"({"t":"q","v":50})", true, true},
      {R"({"t":"notrack"})", true, true},
      {R"({"t":"fs","op":"list"})", false, false},
      {R"({"t":"tool","op":"procs"})", false, false},
      {R"({"t":"rtc"})", false, false},
      {R"({"type":"ended"})", false, false},
      {R"({"t":5})", false, false},
      {"not json", false, false},
      {R"({"t":"m","pad":")" + std::string(65'536, 'x') + "\"}", false, false},
  };
  for (const Case& c : cases) {
    // The text is cut to 40 characters for the failure output, because the last case is over
    // 65,536 bytes; its size gets it refused although "m" is admitted in full mode.
    EXPECT_EQ(directAdmitsText(c.message, false), c.full) << c.message.substr(0, 40);
    EXPECT_EQ(directAdmitsText(c.message, true), c.viewOnly) << c.message.substr(0, 40);
  }
  EXPECT_TRUE(directAdmitsBinary(std::string("\x07voice"), false));
  EXPECT_FALSE(directAdmitsBinary(std::string("\x07voice"), true));
  // The literal is split because "da" are hex digits and would be read as part of the escape.
  EXPECT_FALSE(directAdmitsBinary(std::string("\x03" "data"), false));
  EXPECT_FALSE(directAdmitsBinary("", false));
  // The limit counts the leading type byte: 1 + 4095 = 4096 bytes pass, 1 + 4096 do not.
  EXPECT_TRUE(directAdmitsBinary("\x07" + std::string(4095, 'v'), false));
  EXPECT_FALSE(directAdmitsBinary("\x07" + std::string(4096, 'v'), false));
}

TEST(Session, AScreenThatCannotOpenFailsBeforeTheDial) {
  bool dialled = false;
  SessionParts parts;
  parts.openScreen = []() -> Result<std::unique_ptr<screen>> { return fail("this Mac shows no display"); };
  parts.dial = [&](const Context&, const std::string&, const std::string&) -> Result<std::unique_ptr<MessageChannel>> {
    dialled = true;
    return fail("no");
  };
  auto notices = std::make_shared<FakeNotices>();
  parts.notices = notices;
  helperSpec spec;
  spec.Session = "s";
  // With no screen there is nothing to share, so the session must stop before it dials or shows a
  // notice, and return the screen's own error.
  EXPECT_EQ(runSession(Context::background(), spec, parts).message(), "this Mac shows no display");
  EXPECT_FALSE(dialled);
  EXPECT_TRUE(notices->seen().empty());

  // A failed dial shows the failure, unless the session is quiet or has no screen.
  parts.openScreen = []() -> Result<std::unique_ptr<screen>> { return std::unique_ptr<screen>(new FakeScreen); };
  EXPECT_EQ(runSession(Context::background(), spec, parts).message(), "no");
  EXPECT_EQ(notices->seen(), (std::vector<std::string>{"failed: Could not connect to this computer.", "wait"}));
}

}  // namespace
}  // namespace vlm
