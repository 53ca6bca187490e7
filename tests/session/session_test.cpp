// A screen session on in-memory parts: the relay is one end of a channel pair, the viewer the
// other; the screen source, the direct link and the notices are fakes that record what they get.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "agent/base/fake_sysinfo.h"
#include "agent/lib/json.h"
#include "agent/native/fake/fake_audio.h"
#include "agent/services/adpcm.h"
#include "agent/services/fake_pasteboard.h"
#include "agent/session/fake_direct.h"
#include "agent/session/fake_notices.h"
#include "agent/session/fake_screen.h"
#include "agent/session/remote.h"
#include "tests/support/process_stats.h"
#include "tests/support/temp_dir.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;

// What reaches the session's drawing layers: "open x,y,w,h", each command's op, and "close".
struct drawnLog {
  std::mutex mu;
  std::vector<std::string> seen;
  void add(std::string s) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return seen;
  }
};

class loggedLayer final : public annLayer {
 public:
  explicit loggedLayer(std::shared_ptr<drawnLog> log) : log_(std::move(log)) {}
  void apply(const annCmd& c) override { log_->add(c.op); }
  void close() override { log_->add("close"); }

 private:
  std::shared_ptr<drawnLog> log_;
};

// One session on fakes; the test speaks as the viewer on `viewer`.
struct Harness {
  std::shared_ptr<drawnLog> drawn = std::make_shared<drawnLog>();
  testing::TempDir printTree;
  fakeScreen* scr = nullptr;  // valid until the session ends
  std::shared_ptr<std::atomic<bool>> screenClosed;
  std::shared_ptr<fakeDirect> direct = std::make_shared<fakeDirect>();
  std::shared_ptr<fakeNotices> notices = std::make_shared<fakeNotices>();
  FakeSysInfo sys;
  std::unique_ptr<MessageChannel> viewer;
  std::promise<remoteSession*> sessionSeen;
  std::promise<void> release;
  std::future<Error> result;
  std::atomic<bool> loopRan{false};
  std::shared_ptr<fakePasteboard> board = std::make_shared<fakePasteboard>();

  // The screen loop is a stand-in that only waits, so that the viewer sees the dispatcher's answers alone.
  explicit Harness(bool quiet = false, std::string mode = "", std::size_t relayBudget = 1 << 20, bool clipboard = false) {
    ChannelPair pair = makeChannelPair(relayBudget, relayBudget / 4);
    viewer = std::move(pair.b);
    auto relay = std::make_shared<std::unique_ptr<MessageChannel>>(std::move(pair.a));
    SessionParts parts;
    parts.dial = [relay](const Context&, const std::string&, const std::string&) -> Result<std::unique_ptr<MessageChannel>> {
      return std::move(*relay);
    };
    auto s = std::make_unique<fakeScreen>();
    scr = s.get();
    screenClosed = s->closed;
    auto shared = std::make_shared<std::unique_ptr<fakeScreen>>(std::move(s));
    parts.openScreen = [shared]() -> Result<std::unique_ptr<screen>> { return std::unique_ptr<screen>(std::move(*shared)); };
    parts.makeDirect = [d = direct](const Context&) -> std::shared_ptr<directLink> { return d; };
    parts.sys = &sys;
    parts.videoCodecs = [] { return std::vector<std::string>{"h264", "h265"}; };
    parts.notices = notices;
    parts.drawing = [log = drawn](const annBox& a) -> Result<std::unique_ptr<annLayer>> {
      log->add("open " + std::to_string(a.x) + "," + std::to_string(a.y) + "," + std::to_string(a.w) + "," + std::to_string(a.h));
      return std::unique_ptr<annLayer>(new loggedLayer(log));
    };
    parts.printing = {printTree.file("spool"), printTree.file("menu"), printTree.file("menu/entry")};
    if (clipboard) parts.clipboard = [b = board] { return b; };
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
    spec.Mode = mode;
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


TEST(Session, AScreenSessionAnnouncesOnlyWhatItHasAndRoutesWhatTheViewerSends) {
  Harness h;
  // The clipboard is not among this session's parts; sound, the direct link, drawing and printing are.
  EXPECT_EQ(h.next(),
            R"({"type":"caps","picture":2,"direct":2,"version":"0.8.37","power":1,"safe_mode":"","sound":1,"voice":1,)"
            R"("video":["h264","h265"],"clip":0,"ann":1,"print":1,"winsess":0,"track":1})");

  for (const char* m : {R"({"t":"m","x":0.5,"y":0.5})", R"({"t":"kd","c":"KeyA"})", R"({"t":"mon","v":1})",
                        R"({"t":"cursor","v":0})", R"({"t":"whatever"})", R"({"t":"rtc","kind":"offer"})",
                        R"({"t":"clip","s":"x"})", R"({"t":"clipcfg","v":3})", R"({"t":"q","v":50})", "[1,2]",
                        R"({"t":"m","x":"left"})"})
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
      {R"({"t":"sas"})", R"({"type":"sas","ok":false,"said":"Ctrl+Alt+Del exists on Windows only."})"},
      {R"({"t":"winsess"})", R"({"type":"winsess","list":[]})"},
  };
  for (const Answer& a : answers) {
    h.send(a.ask);
    EXPECT_EQ(h.next(), a.want) << a.ask;
  }

  h.send(R"({"type":"ended"})");
  EXPECT_FALSE(h.result.get());
  EXPECT_TRUE(*h.screenClosed);
  EXPECT_EQ(h.notices->seen(), (std::vector<std::string>{"connected: Ann is connected to this computer.",
                                                         "disconnecting: Disconnecting…",
                                                         "ended: Remote support session ended.", "wait"}));
  EXPECT_EQ(h.direct->closes(), 1);  // closed once, at its place in the end order
}

TEST(Session, DrawingReachesTheLayerAndPrintingSwitchesOnlyFromTheRelay) {
  Harness h;
  remoteSession* s = h.sessionSeen.get_future().get();
  (void)h.next();  // caps
  h.send(R"({"t":"ann","op":"undo"})");  // nothing drawn yet: no layer for it
  h.send(R"({"t":"ann","op":"pts","id":1,"p":[0.5,0.5],"c":"#ff0000","w":0.01})");
  EXPECT_TRUE(h.upToPong(1).empty());  // the relay's messages are handled by then
  EXPECT_FALSE(s->dispatch(R"({"t":"ann","op":"laser","x":0.2,"y":0.2})", msgFrom::direct));
  h.send(R"({"t":"print","v":1})");
  EXPECT_EQ(h.next(), R"j({"type":"print","on":true,"printer":"Send to Vellmor technician (PDF menu)"})j");
  EXPECT_FALSE(s->dispatch(R"({"t":"print","v":0})", msgFrom::direct));  // relay only
  EXPECT_TRUE(h.upToPong(2).empty());
  EXPECT_TRUE(std::filesystem::exists(h.printTree.file("menu/entry")));
  h.send(R"({"type":"ended"})");
  EXPECT_FALSE(h.result.get());
  EXPECT_EQ(h.drawn->get(), (std::vector<std::string>{"open 0,0,64,48", "pts", "laser", "close"}));
  EXPECT_FALSE(std::filesystem::exists(h.printTree.file("menu/entry")));  // printing ended with the session
}

TEST(Session, TheClipboardIsAnnouncedAnswersTheViewerAndClearsAtTheEnd) {
  Harness h(false, "", 1 << 20, true);
  EXPECT_THAT(h.next(), ::testing::HasSubstr(R"("clip":2,)"));
  h.send(R"({"t":"clipcfg","v":3})");
  h.send(R"({"t":"clip","s":"from the viewer"})");
  EXPECT_EQ(h.next(), R"({"type":"clipset","ok":true})");
  EXPECT_EQ(h.board->writes(), (std::vector<std::string>{"text from the viewer"}));
  h.send(R"({"type":"ended"})");
  EXPECT_FALSE(h.result.get());
  // Clearing was on and nothing changed the clipboard since: the end cleared it.
  EXPECT_EQ(h.board->writes(), (std::vector<std::string>{"text from the viewer", "clear"}));

  // Without a screen there is no clipboard to sync.
  Harness tools(false, "tools", 1 << 20, true);
  tools.send(R"({"t":"clip","s":"x"})");
  tools.send(R"({"t":"clipcfg","v":3})");
  EXPECT_TRUE(tools.upToPong(9).empty());
  tools.send(R"({"type":"ended"})");
  EXPECT_FALSE(tools.result.get());
  EXPECT_TRUE(tools.board->writes().empty());
}

TEST(Session, AToolsSessionAnswersItsRequestsAndIgnoresTheScreensOnes) {
  Harness h(false, "tools");
  for (const char* m : {R"({"t":"m","x":0.5})", R"({"t":"mon","v":1})", R"({"t":"cursor","v":0})",
                        R"({"t":"blank","v":1})", R"({"t":"wallpaper","v":1})", R"({"t":"clip","s":"x"})",
                        R"({"t":"sound","v":1})", R"({"t":"call","a":"ring","from":"Ann"})", R"({"t":"whatever"})"})
    h.send(m);
  h.send(R"({"t":"sas"})");
  EXPECT_EQ(h.next(), R"({"type":"sas","ok":false,"said":"Ctrl+Alt+Del exists on Windows only."})");
  h.send(R"({"t":"fs","id":4,"op":"list","path":"relative"})");
  EXPECT_EQ(h.next(), R"({"type":"fs","id":4,"error":"A full path is needed."})");
  h.send(R"({"t":"tool","id":5,"op":"nothing-like-it"})");
  EXPECT_EQ(h.next(),
            R"({"type":"tool","id":5,"error":"this agent (0.8.37) does not know the tool \"nothing-like-it\": update the agent"})");
  EXPECT_TRUE(h.upToPong(3).empty());
  EXPECT_TRUE(h.scr->seen().empty());
  h.send(R"({"type":"ended"})");
  EXPECT_FALSE(h.result.get());
  EXPECT_TRUE(h.notices->seen().empty());  // a tools session shows no notices
}

using testing::residentKiB;
using testing::threadsOfThisProcess;

TEST(Session, AFloodOfRequestsToARelayThatDoesNotReadStartsNoThreadsAndSlowsTheViewer) {
  // The relay takes 16 KiB and then nothing more: its reader has stopped.
  Harness h(true, "tools", 16 * 1024);
  const int threadsBefore = threadsOfThisProcess();
  const long memoryBefore = residentKiB();
  int taken = 0, mostThreads = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string m = i % 2 ? R"({"t":"sas"})" : R"({"t":"fs","id":)" + std::to_string(i) + R"(,"op":"stat","path":"/proc/self"})";
    // The viewer side waits a moment for room; once the session has stopped reading, none comes.
    if (sendWithin(Context::background(), *h.viewer, {false, std::move(m)}, 200ms)) break;
    ++taken;
    mostThreads = std::max(mostThreads, threadsOfThisProcess());
  }
  EXPECT_LT(taken, 3000) << "the session kept reading although nothing it said went out";
  EXPECT_LT(mostThreads - threadsBefore, 32 - 8);  // the harness and the test keep a few of their own
  EXPECT_LT(mostThreads, 32);
  EXPECT_LT(residentKiB() - memoryBefore, 64 * 1024);
  // Once the relay is gone, everything that waited ends and so does the session.
  h.viewer->close();
  ASSERT_EQ(h.result.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(h.result.get());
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
  for (std::uint32_t n = 1; n <= 10; ++n) h.send(R"({"t":"ack","n":)" + std::to_string(n) + "}");
  h.send(R"({"t":"notrack"})");
  h.upToPong(2);
  EXPECT_EQ(s->videoWanted.load(), 0);
  EXPECT_EQ(s->sharpen.load(), 0);
  EXPECT_FALSE(s->h265Wanted.load());
  EXPECT_EQ(s->noTrackGeneration.load(), h.direct->generation());
  // The queue holds eight; the newest acknowledgements fold into the last place, so the highest
  // one the viewer sent is never lost.
  std::vector<std::uint32_t> acks;
  while (auto a = s->acks.tryPop()) acks.push_back(*a);
  EXPECT_EQ(acks, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 10}));

  // Options sent while the loop does not take them: the newest win, and an asked-for full redraw
  // stays asked for.
  h.send(R"({"t":"q","v":50,"full":1})");
  for (int v = 60; v <= 90; v += 10) h.send(R"({"t":"q","v":)" + std::to_string(v) + "}");
  h.send(R"({"t":"q","v":19})");  // out of range: ignored
  h.upToPong(3);
  auto l = s->levels.tryTake();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->opts.Quality, 90);
  EXPECT_TRUE(l->full);
  EXPECT_FALSE(s->levels.tryTake());

  h.send(R"({"type":"ended"})");
  EXPECT_FALSE(h.result.get());
  EXPECT_TRUE(h.loopRan);
}

// What the viewer reads next on a channel, as the tests print it.
std::string readOn(MessageChannel& ch) {
  auto [ctx, cancel] = withTimeout(Context::background(), 10s);
  auto m = ch.read(ctx);
  return m ? (m->binary ? "binary " : "") + m->data : "read failed: " + m.error().message();
}

TEST(Session, DirectLinkCarriesFramesAndCopiesThemToTheRelayWhileRecorded) {
  Harness h(true);
  remoteSession* s = h.sessionSeen.get_future().get();
  h.next();  // caps

  // A ping that came over the direct link is answered on its fast channel.
  EXPECT_FALSE(s->dispatch(R"({"t":"ping","n":9})", msgFrom::direct));
  EXPECT_EQ(readOn(*h.direct->viewerFast), R"({"type":"pong","n":9})");

  ASSERT_FALSE(s->sendFrame(2, std::string("\x02\x01\x00\x00\x00", 5)));
  EXPECT_EQ(readOn(*h.direct->viewerMain), std::string("binary \x02\x01\x00\x00\x00", 12));
  h.send(R"({"type":"rec","on":true})");
  h.upToPong(1);
  ASSERT_FALSE(s->sendFrame(1, R"({"type":"screen","w":1})"));
  ASSERT_FALSE(s->sendFrame(2, "\x01" "tile"));
  EXPECT_EQ(readOn(*h.direct->viewerMain), R"({"type":"screen","w":1})");
  EXPECT_EQ(readOn(*h.direct->viewerMain), "binary \x01" "tile");
  EXPECT_EQ(h.next(), std::string("binary \x05\x00", 9) + R"({"type":"screen","w":1})");
  EXPECT_EQ(h.next(), std::string("binary \x05\x01\x01" "tile", 14));

  // A link whose channel fails is closed, and the frame goes to the relay instead.
  h.direct->channel(false)->close();
  ASSERT_FALSE(s->sendFrame(2, "\x01" "next"));
  EXPECT_FALSE(h.direct->isOpen());
  EXPECT_EQ(h.direct->closes(), 1);
  EXPECT_EQ(h.next(), "binary \x01" "next");

  h.viewer->close();
  EXPECT_FALSE(h.result.get());
}

TEST(Session, ViewOnlyOrLostDirectMessagesNeverActAsRelayOnes) {
  Harness h(true);
  remoteSession* s = h.sessionSeen.get_future().get();
  h.next();  // caps
  // What the direct link admitted is dispatched as coming from it: relay-only types stay out.
  EXPECT_FALSE(s->dispatch(R"({"type":"redraw"})", msgFrom::direct));
  EXPECT_FALSE(s->redraw.poll());
  EXPECT_FALSE(s->dispatch(R"({"type":"rec","on":true})", msgFrom::direct));
  EXPECT_EQ(s->recording.load(), 0);
  // The end is the end, whichever way it came.
  EXPECT_TRUE(s->dispatch(R"({"type":"ended"})", msgFrom::direct));
  h.viewer->close();
  EXPECT_FALSE(h.result.get());
}

TEST(Session, SoundAndCallsTakeTheRelaysMessagesAndSoundPrefersTheDirectLink) {
  fake::audioReset();
  Harness h(true);
  remoteSession* s = h.sessionSeen.get_future().get();
  h.next();  // caps
  // Over the direct link, "sound" and "call" are not taken.
  EXPECT_FALSE(s->dispatch(R"({"t":"sound","v":1})", msgFrom::direct));
  EXPECT_FALSE(s->dispatch(R"({"t":"call","a":"ring","from":"Ann"})", msgFrom::direct));
  EXPECT_TRUE(h.upToPong(1).empty());
  EXPECT_EQ(fake::audioCalls().soundStarts, 0);

  h.send(R"({"t":"sound","v":1})");
  EXPECT_EQ(h.next(), R"({"type":"sound","on":true})");
  int capture = 0;
  ASSERT_TRUE(fake::awaitAudio([&] {
    auto c = fake::soundCaptures();
    return !c.empty() && (capture = c[0]) != 0;
  }));
  const std::vector<std::int16_t> block(320, 1000);
  // While the direct link is open the sound goes there, else to the relay.
  ASSERT_TRUE(fake::feedCapture(capture, block));
  std::string frame = readOn(*h.direct->viewerMain);
  EXPECT_EQ(frame.size(), 7u + 165);
  EXPECT_EQ(frame.substr(0, 9), std::string("binary \x06\x00", 9));
  h.direct->lose();
  ASSERT_TRUE(fake::feedCapture(capture, block));
  frame = h.next();
  EXPECT_EQ(frame.size(), 7u + 165);
  EXPECT_EQ(frame.substr(0, 9), std::string("binary \x06\x00", 9));
  h.send(R"({"t":"sound","v":0})");
  EXPECT_EQ(h.next(), R"({"type":"sound","on":false})");

  // This session's parts have no call question to show, so the call is declined.
  h.send(R"({"t":"call","a":"ring","from":"Ann"})");
  EXPECT_EQ(h.next(), R"({"type":"call","state":"ringing","said":"Ringing on the computer's screen."})");
  EXPECT_EQ(h.next(), R"({"type":"call","state":"declined","said":"The person at the computer declined the call."})");
  // Voice outside a call is dropped without a word, whichever way it came.
  adpcm coder;
  std::string voice = "\x07";
  encodeFrame(coder, voice, block);
  s->dispatchBinary(voice, msgFrom::direct);
  ASSERT_FALSE(sendWithin(Context::background(), *h.viewer, {true, voice}, 5s));
  EXPECT_TRUE(h.upToPong(2).empty());
  EXPECT_EQ(fake::audioCalls().speakerOpens, 0);

  h.send(R"({"type":"ended"})");
  EXPECT_FALSE(h.result.get());
  EXPECT_TRUE(fake::soundCaptures().empty());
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

TEST(Session, TheViewersSignallingIsAnsweredOnTheRelay) {
  ::testing::internal::CaptureStderr();
  {
    Harness h(true);
    remoteSession* s = h.sessionSeen.get_future().get();
    h.next();  // caps
    const std::string offer = R"({"t":"rtc","kind":"offer","sdp":"v=0\r\na=fingerprint:sha-256 AB\r\nm=application 9 x\r\n")";
    h.direct->answerWith("v=0\r\nanswer\r\n");
    h.send(offer + R"(,"view_only":true})");
    EXPECT_EQ(h.next(), R"({"type":"rtc","kind":"answer","sdp":"v=0\r\nanswer\r\n"})");
    h.direct->answerWith("", "too many tries");
    h.send(offer + "}");
    EXPECT_EQ(h.next(), R"({"type":"rtc","kind":"fail","said":"This computer could not open a direct connection."})");
    std::string probe = offer;
    probe.replace(probe.find("offer"), 5, "probe");
    h.send(probe + "}");
    EXPECT_EQ(h.next(), R"({"type":"rtc","kind":"probe_fail","said":"too many tries"})");
    h.direct->answerWith("v=0\r\nprobe\r\n");
    h.send(probe + "}");
    EXPECT_EQ(h.next(), R"({"type":"rtc","kind":"probe_answer","sdp":"v=0\r\nprobe\r\n"})");
    // Bad signalling is ignored; signalling over the direct link too.
    h.send(R"({"t":"rtc","kind":"offer","sdp":"v=0"})");
    EXPECT_FALSE(s->dispatch(R"({"t":"rtc","kind":"bye"})", msgFrom::direct));
    EXPECT_TRUE(h.upToPong(1).empty());
    EXPECT_EQ(h.direct->closes(), 0);
    h.send(R"({"t":"rtc","kind":"probe_bye"})");
    h.send(R"({"t":"rtc","kind":"bye"})");
    h.upToPong(2);
    EXPECT_EQ(h.direct->closes(), 1);
    EXPECT_EQ(h.direct->seen(), (std::vector<std::string>{"offer view-only", "offer", "probe", "probe", "closeProbe"}));

    // What the link admits reaches the dispatcher as coming from it; the path goes to the relay.
    h.direct->open();
    directCallbacks cb = h.direct->callbacks();
    cb.onPath("lan");
    EXPECT_EQ(h.next(), R"({"type":"rtc","kind":"path","path":"lan"})");
    cb.onText(R"({"t":"kd","c":"KeyB"})");
    cb.onText(R"({"t":"ping","n":5})");
    EXPECT_EQ(readOn(*h.direct->viewerFast), R"({"type":"pong","n":5})");
    EXPECT_EQ(h.scr->seen(), std::vector<std::string>{"kd:KeyB"});
    h.viewer->close();
    EXPECT_FALSE(h.result.get());
    EXPECT_TRUE(h.direct->isShutDown());
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("remote: no direct connection: too many tries"), std::string::npos) << log;
  // The viewer's "bye" closed the open link: the fall-back is told once.
  const std::string closed = "remote: direct connection closed, back through Vellmor's relay";
  ASSERT_NE(log.find(closed), std::string::npos) << log;
  EXPECT_EQ(log.find(closed, log.find(closed) + 1), std::string::npos) << log;
}

TEST(Session, AScreenThatCannotOpenFailsBeforeTheDial) {
  bool dialled = false;
  SessionParts parts;
  parts.openScreen = []() -> Result<std::unique_ptr<screen>> { return fail("this Mac shows no display"); };
  parts.dial = [&](const Context&, const std::string&, const std::string&) -> Result<std::unique_ptr<MessageChannel>> {
    dialled = true;
    return fail("no");
  };
  auto notices = std::make_shared<fakeNotices>();
  parts.notices = notices;
  helperSpec spec;
  spec.Session = "s";
  EXPECT_EQ(runSession(Context::background(), spec, parts).message(), "this Mac shows no display");
  EXPECT_FALSE(dialled);
  EXPECT_TRUE(notices->seen().empty());

  // A failed dial shows the failure, unless the session is quiet or has no screen.
  parts.openScreen = []() -> Result<std::unique_ptr<screen>> { return std::unique_ptr<screen>(new fakeScreen); };
  EXPECT_EQ(runSession(Context::background(), spec, parts).message(), "no");
  EXPECT_EQ(notices->seen(), (std::vector<std::string>{"failed: Could not connect to this computer.", "wait"}));
}

}  // namespace
}  // namespace vlm
