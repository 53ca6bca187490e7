#include "agent/services/tools.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "agent/base/fake_sysinfo.h"
#include "agent/lib/json.h"
#include "agent/services/channel_output.h"
#include "agent/lib/process.h"
#include "build_settings.h"
#include "tests/support/temp_dir.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;

// Readers that answer from their members, so that process lists and counters can be set up.
class FakeReaders final : public ToolReaders {
 public:
  // The lock covers the calls the server makes; tests set the members directly, before sending the
  // request that reads them.
  std::mutex mu;
  std::vector<procSample> list;
  std::map<std::int32_t, std::string> names;
  std::vector<std::int32_t> ended;
  // An empty Error means success, so a process can be ended unless a test sets this.
  Error endError;
  cpuCounters cpu;

  Result<std::vector<procSample>> processes() override {
    std::lock_guard lock(mu);
    return list;
  }
  std::optional<std::string> processName(std::int32_t pid) override {
    std::lock_guard lock(mu);
    if (auto it = names.find(pid); it != names.end()) return it->second;
    return std::nullopt;
  }
  Error endProcess(std::int32_t pid) override {
    std::lock_guard lock(mu);
    // The pid is noted before the result is given, so a refused attempt counts as an attempt too.
    ended.push_back(pid);
    return endError;
  }
  Result<cpuCounters> cpuTimes() override {
    std::lock_guard lock(mu);
    return cpu;
  }
  // The "free" figures in the answers come from here and not from total minus used: with 10000 and
  // 2500 the tests still expect 3000.
  Result<std::uint64_t> memAvailable() override { return 3000; }
  Result<cpuClock> cpuDetails() override { return cpuClock{2400.5, 4}; }
  Result<std::string> arch() override { return std::string("x86_64"); }
  Result<std::map<std::string, netCounters>> interfaceCounters() override {
    // Only eth1 has counters, which lets the sysinfo test show that another interface is listed
    // without "sent" and "received".
    return std::map<std::string, netCounters>{{"eth1", {111, 222}}};
  }
};

// A tool server on a fake clock whose relay's far end the test reads.
class Tools {
 public:
  explicit Tools(toolParts parts = {}, bool fakeReaders = true)
      : ctx_(Context::root(clock)), pair_(makeChannelPair(8 << 20, 1 << 20)) {
    if (fakeReaders) parts.readers = &readers;
    if (!parts.sys) parts.sys = &sys;
    relay_ = std::shared_ptr<MessageChannel>(std::move(pair_.a));
    workers_ = std::make_shared<WorkerPool>(ctx_, 8, 32);
    server = toolServer::make(toolServer::outputFor(std::make_shared<channelOutput>(relay_)), workers_, std::move(parts));
  }
  ~Tools() {
    server->close();
    workers_->stop(5s);
    server.reset();
  }

  // The next message on the relay, parsed and re-encoded compactly.
  std::string next() {
    // This wait does not use ctx_, whose fake clock moves only when a test advances it.
    auto [ctx, cancel] = withTimeout(Context::background(), 20s);
    auto m = pair_.b->read(ctx);
    // Failures come back as text that starts with "(", which no JSON object does. The callers test
    // for that character, and the text then shows up in the failed comparison.
    if (!m) return "(no message: " + m.error().message() + ")";
    auto doc = json::Document::parse(m->data);
    if (!doc) return "(not JSON: " + m->data + ")";
    return doc->root().dump();
  }

  // Sends a request and gives its answer from the "," after its id on.
  std::string ask(std::uint32_t id, const std::string& fields) {
    // The fields are bare JSON members without braces: id 7 with "op":"procs" becomes
    // {"t":"tool","id":7,"op":"procs"}.
    server->receive(fmt::format(R"({{"t":"tool","id":{},{}}})", id, fields));
    return answerTo(id);
  }
  std::string answerTo(std::uint32_t id) {
    // The closing comma belongs to the prefix so that id 1 does not also match id 10. Taking one
    // character less off the answer leaves that comma at its start, as in ,"data":null}.
    std::string prefix = fmt::format(R"({{"type":"tool","id":{},)", id);
    auto mine = [&](const std::string& m) { return m.starts_with(prefix); };
    std::string m = take(mine);
    return m.starts_with("(") ? m : m.substr(prefix.size() - 1);
  }

  // Output of terminal `sid` until `want` bytes arrived or it closed; piece sizes in `pieces`.
  std::string output(std::uint32_t sid, std::size_t want, bool* closed = nullptr,
                     std::vector<std::size_t>* pieces = nullptr) {
    std::string out;
    std::string prefix = fmt::format(R"({{"type":"term","sid":{},)", sid);
    auto mine = [&](const std::string& m) { return m.starts_with(prefix); };
    // More than `want` bytes can come back, since whole messages are added. With npos as `want`,
    // only the closed flag or a failed read ends the loop, so `closed` must be passed in and be
    // false at the start.
    while (out.size() < want && !(closed && *closed)) {
      std::string m = take(mine);
      if (m.starts_with("(")) break;
      auto doc = json::Document::parse(m);
      // Data and the closing mark are looked at separately, so a message that holds both counts
      // for both.
      if (auto d = doc->root().get("data")) {
        out += d->string();
        if (pieces) pieces->push_back(d->string().size());
      }
      if (doc->root().get("closed") && closed) *closed = true;
    }
    return out;
  }

  // Output of terminal `sid` until it holds `text`.
  std::string outputWith(std::uint32_t sid, const std::string& text) {
    std::string out;
    // The search covers everything gathered so far, so a text split over two messages is still
    // found. An empty piece means that no output came, and ends the search.
    while (out.find(text) == std::string::npos) {
      std::string more = output(sid, 1);
      if (more.empty()) break;
      out += more;
    }
    return out;
  }

  FakeClock clock;
  FakeSysInfo sys;
  FakeReaders readers;
  std::shared_ptr<toolServer> server;

 private:
  // The first message that `mine` picks, from those kept back or from the relay; the others are
  // kept back for later.
  template <class Pick>
  std::string take(Pick mine) {
    // Kept messages are searched first and from the oldest, which preserves the order of one
    // terminal's output across calls.
    for (auto it = inbox_.begin(); it != inbox_.end(); ++it)
      if (mine(*it)) {
        std::string m = std::move(*it);
        inbox_.erase(it);
        return m;
      }
    // The bound ends the search if the server keeps sending messages that nobody asked for.
    for (int i = 0; i < 100000; ++i) {
      std::string m = next();
      if (m.starts_with("(") || mine(m)) return m;
      inbox_.push_back(std::move(m));
    }
    return "(too many messages)";
  }

  std::deque<std::string> inbox_;
  Context ctx_;
  ChannelPair pair_;
  std::shared_ptr<MessageChannel> relay_;
  std::shared_ptr<WorkerPool> workers_;
};

// A terminal that runs cat gives back exactly the bytes written to it, so input can be compared
// with output.
toolParts catTerminal() {
  toolParts p;
  p.shell = "/bin/cat";
  p.shellArgs = {};
  return p;
}

TEST(ToolRequest, DecodesKeysWithoutRegardToCaseAndRefusesMistypedOnes) {
  // "ID" and "Op" match despite their case, and the unknown key "extra" is passed over.
  auto ok = decodeToolReq(R"({"t":"tool","ID":7,"Op":"kill","pid":-3,"sid":2,"data":"x","pty":true,"extra":[1]})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->id, 7u);
  EXPECT_EQ(ok->op, "kill");
  EXPECT_EQ(ok->pid, -3);
  EXPECT_EQ(ok->sid, 2u);
  EXPECT_EQ(ok->data, "x");
  // The sid 4294967296 is 2^32, one more than 32 bits hold; it is refused instead of wrapping
  // round to 0.
  for (const char* bad : {R"({"op":"kill","pid":"3"})", R"({"op":5})", R"({"op":"x","id":-1})",
                          R"({"op":"x","sid":4294967296})", R"([1])", "not json"})
    EXPECT_FALSE(decodeToolReq(bad)) << bad;
}

TEST(ToolServer, RefusalsAndIgnoredRequests) {
  Tools t;
  // Nothing answers these; the first answer on the relay is the one with id 9.
  for (const char* ignored : {R"({"t":"tool","id":1,"op":""})", R"({"t":"tool","id":2})",
                              R"({"t":"tool","id":3,"op":"procs","pid":"x"})", "{"})
    t.server->receive(ignored);
  // The name is quoted twice: fr"ob becomes "fr\"ob" inside the message, and JSON then escapes
  // each of those quotes and the backslash again.
  std::string unknown = std::string(R"(,"error":"this agent ()") + VELLMOR_VERSION +
                        R"() does not know the tool \"fr\\\"ob\": update the agent"})";
  EXPECT_EQ(t.ask(9, R"("op":"fr\"ob")"), unknown);

  for (const char* op : {"events", "services", "service", "reg.list", "reg.set", "reg.newkey", "reg.renkey",
                         "reg.renval", "reg.delkey", "reg.delval"})
    EXPECT_EQ(t.ask(10, fmt::format(R"("op":"{}")", op)), R"(,"error":"this tool works on Windows computers only"})")
        << op;
  // Resizing or closing a terminal that does not exist succeeds quietly, so a late request after a
  // close does no harm. Input is different: it would be lost, so it gets an error.
  EXPECT_EQ(t.ask(11, R"("op":"term.resize","sid":42)"), R"(,"data":null})");
  EXPECT_EQ(t.ask(12, R"("op":"term.close","sid":42)"), R"(,"data":null})");
  EXPECT_EQ(t.ask(13, R"("op":"term.in","sid":42,"data":"ls\n")"), R"(,"error":"that terminal has closed"})");
}

TEST(ToolServer, Kill) {
  struct Case {
    std::string name;
    std::int32_t pid;
    Error endError;
    std::string answer;
    bool ended;
  };
  const std::int32_t self = static_cast<std::int32_t>(::getpid());
  const std::vector<Case> cases = {
      {"own pid", self, {}, R"(,"error":"that process cannot be ended from here"})", false},
      {"pid 0", 0, {}, R"(,"error":"that process cannot be ended from here"})", false},
      {"negative pid", -5, {}, R"(,"error":"that process cannot be ended from here"})", false},
      {"no such process", 4242, {}, R"(,"error":"that process has already ended"})", false},
      {"ended", 100, {}, R"(,"data":{"ended":"worker"}})", true},
      {"refused", 100, Error("Operation not permitted"),
       R"(,"error":"worker could not be ended: Operation not permitted"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tools t;
    // The agent's own pid has a name here, so its refusal cannot come from the process being
    // unknown. Pid 4242 has none, which is what makes it count as already ended.
    t.readers.names = {{100, "worker"}, {self, "agent"}};
    t.readers.endError = c.endError;
    EXPECT_EQ(t.ask(1, fmt::format(R"("op":"kill","pid":{})", c.pid)), c.answer);
    // The list stays empty for the refused pids, so the checks come before any attempt to end the
    // process.
    EXPECT_EQ(t.readers.ended, c.ended ? std::vector<std::int32_t>{c.pid} : std::vector<std::int32_t>{});
  }
}

TEST(ToolServer, Start) {
  struct Case {
    std::string cmd;
    Error startError;
    std::string answer;
    std::string started;  // what the starter was given
  };
  // The command is trimmed before it is checked and started, so blanks alone count as empty. In
  // the first two cases the starter is not called, which `given` shows by staying empty.
  const std::vector<Case> cases = {
      {" \t\n ", {}, R"(,"error":"type the program to start"})", ""},
      {std::string(2001, 'x'), {}, R"(,"error":"type the program to start"})", ""},
      {"  open -a Notes \n", {}, R"(,"data":{"started":"open -a Notes"}})", "open -a Notes"},
      {"nothing", Error("exit status 127"), R"(,"error":"nothing could not be started: exit status 127"})", "nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd.substr(0, 20));
    std::string given;
    toolParts p;
    p.start = [&](const Context&, const std::string& cmd) {
      given = cmd;
      return c.startError;
    };
    Tools t(std::move(p));
    // The writer escapes the tabs and newlines in the command, which may not stand raw in a JSON
    // string.
    json::Writer w;
    w.value(c.cmd);
    EXPECT_EQ(t.ask(1, R"("op":"start","cmd":)" + w.take()), c.answer);
    EXPECT_EQ(given, c.started);
  }
}

TEST(ToolServer, StartRunsTheShellAndReportsItsFailure) {
  Tools t;
  EXPECT_EQ(t.ask(1, R"("op":"start","cmd":"true")"), R"(,"data":{"started":"true"}})");
  // A lone "(" is a syntax error, for which the shell exits with status 2.
  EXPECT_EQ(t.ask(2, R"("op":"start","cmd":"(")"), R"(,"error":"( could not be started: exit status 2"})");
}

TEST(ToolServer, ProcsSharesCpuTimeBetweenCalls) {
  Tools t;
  t.sys.cpuCountResult = 2;
  auto sample = [](std::int32_t pid, std::string name, std::optional<double> cpu, std::uint64_t mem) {
    return procSample{pid, std::move(name), cpu, mem, pid == 1 ? "root" : ""};
  };
  // The first call has no earlier sample to compare with, so every share is 0 and memory alone
  // sets the order. Pid 4 is left out because it has no name, while a process without times is
  // listed with 0.
  t.readers.list = {sample(1, "init", 10, 100), sample(2, "shrinks", 5, 900), sample(3, "idle", 1, 50),
                    sample(4, "", 3, 10), sample(5, "notimes", std::nullopt, 70), sample(6, "third", 10, 20)};
  std::string self = fmt::format(R"("self":{})", ::getpid());
  EXPECT_EQ(t.ask(1, R"("op":"procs")"),
            R"(,"data":{"processes":[)"
            R"({"pid":2,"name":"shrinks","cpu":0,"mem":900},{"pid":1,"name":"init","cpu":0,"mem":100,"user":"root"},)"
            R"({"pid":5,"name":"notimes","cpu":0,"mem":70},{"pid":3,"name":"idle","cpu":0,"mem":50},)"
            R"({"pid":6,"name":"third","cpu":0,"mem":20}],)" + self + "}}");

  t.clock.advance(1s);
  // A share is the processor time gained, divided by the time passed and the number of processors.
  // On two processors over one second, init gains 1 s and gets 50, and third gains 0.334 s and
  // gets 16.7. A counter that went down (5 to 4) gives 0, as does a process not seen before.
  t.readers.list = {sample(1, "init", 11, 100), sample(2, "shrinks", 4, 900), sample(3, "idle", 1, 50),
                    sample(6, "third", 10.334, 20), sample(7, "new", 50, 10)};
  EXPECT_EQ(t.ask(2, R"("op":"procs")"),
            R"(,"data":{"processes":[)"
            R"({"pid":1,"name":"init","cpu":50,"mem":100,"user":"root"},{"pid":6,"name":"third","cpu":16.7,"mem":20},)"
            R"({"pid":2,"name":"shrinks","cpu":0,"mem":900},{"pid":3,"name":"idle","cpu":0,"mem":50},)"
            R"({"pid":7,"name":"new","cpu":0,"mem":10}],)" + self + "}}");

  // Too soon after the previous list for a share.
  t.clock.advance(100ms);
  // One second gained in 100 ms would come out as 500 percent on two processors; the answer is 0
  // instead.
  t.readers.list = {sample(1, "init", 12, 100)};
  EXPECT_EQ(t.ask(3, R"("op":"procs")"),
            R"(,"data":{"processes":[{"pid":1,"name":"init","cpu":0,"mem":100,"user":"root"}],)" + self + "}}");
}

// The processes of this machine: a busy child shows a share once it has used processor time.
TEST(ToolServer, ProcsOfThisMachineShowABusyChild) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "while :; do :; done"};
  spec.out = Stdio::null;
  auto busy = Process::start(spec);
  ASSERT_TRUE(busy) << busy.error().message();
  Tools t({}, false);
  t.sys.cpuCountResult = 1;

  auto childCpu = [&](const std::string& answer) {
    // The answer begins with a comma, so replacing that with "{" makes it a whole document again.
    auto doc = json::Document::parse("{" + answer.substr(1));
    // The -1 stays when the child is not in the list, which keeps that apart from a real share of
    // 0.
    double cpu = -1;
    if (!doc) return cpu;
    auto list = doc->root().get("data")->get("processes");
    for (std::size_t i = 0; list && i < list->size(); ++i) {
      std::int64_t pid;
      if (list->element(i).get("pid")->toInt64(pid) && pid == busy->pid()) list->element(i).get("cpu")->toDouble(cpu);
    }
    return cpu;
  };
  // This call also stores the sample that the second one is measured against, so it must come
  // before the wait.
  EXPECT_EQ(childCpu(t.ask(1, R"("op":"procs")")), 0.0);

  // Wait until the child has used a good part of a second of processor time.
  auto used = [&] {
    auto list = systemToolReaders().processes();
    for (const auto& p : list.value_or(std::vector<procSample>{}))
      if (p.pid == busy->pid() && p.cpuSeconds) return *p.cpuSeconds;
    return 0.0;
  };
  double before = used();
  // At most 1500 naps of 20 ms, about 30 seconds of sleep, even on a machine that gives the child
  // little time.
  for (int i = 0; i < 1500 && used() < before + 0.3; ++i) ::usleep(20'000);
  ASSERT_GE(used(), before + 0.3) << "the busy child never showed up in the process list";
  // The server sees only this fake second, however long the wait really took. The share therefore
  // depends on the machine, and the test asks just for more than 0.
  t.clock.advance(1s);
  EXPECT_GT(childCpu(t.ask(2, R"("op":"procs")")), 0.0);
}

TEST(ToolServer, Stats) {
  Tools t;
  // The counters are total and idle time. The first answer takes them as they are: 250 of 1000
  // were busy, so 25. The second uses the differences: 300 passed, 100 of them idle, so 200/300
  // gives 66.7.
  t.readers.cpu = {1000, 750};
  t.sys.memoryResult = MemoryInfo{10000, 2500, 25};
  // The process without a name is counted here, although the process list leaves such entries out.
  t.readers.list = {procSample{1, "a"}, procSample{2, ""}, procSample{3, "c"}};
  EXPECT_EQ(t.ask(1, R"("op":"stats")"),
            R"(,"data":{"cpu":25,"mem_total":10000,"mem_used":2500,"mem_free":3000,"mem":25,"processes":3}})");
  t.readers.cpu = {1300, 850};
  // Without memory figures every memory field goes, "mem_free" as well, although its own reader
  // still answers.
  t.sys.memoryResult = fail("no memory figures");
  EXPECT_EQ(t.ask(2, R"("op":"stats")"), R"(,"data":{"cpu":66.7,"processes":3}})");
}

TEST(ToolServer, SysinfoKeepsInterfacesWithHardwareAndOutsideAddresses) {
  NetInterface lo{1, "lo", {"up", "loopback"}, {"127.0.0.1/8", "::1/128"}, ""};
  // It has a hardware address but only loopback and link-local addresses, so it is dropped. The
  // next interface loses just its fe80 address and keeps the other two.
  NetInterface local{2, "eth0", {"up"}, {"127.0.1.1/8", "fe80::1/64"}, "aa:bb:cc:00:00:01"};
  NetInterface outside{3, "eth1", {"up"}, {"fe80::2/64", "10.0.0.2/24", "fd00::2/64"}, "aa:bb:cc:00:00:02"};
  NetInterface noMac{4, "tun0", {"up"}, {"10.8.0.1/24"}, ""};
  NetInterface uncounted{5, "eth2", {"up"}, {"192.168.1.5/24"}, "aa:bb:cc:00:00:03"};
  struct Case {
    std::string name;
    std::vector<NetInterface> interfaces;
    std::string network;
  };
  const std::vector<Case> cases = {
      {"only loopback and link-local addresses", {lo, local, noMac}, "null"},
      {"outside addresses", {lo, local, outside, noMac, uncounted},
       R"([{"name":"eth1","mac":"aa:bb:cc:00:00:02","addresses":["10.0.0.2/24","fd00::2/64"],"sent":111,)"
       R"("received":222},{"name":"eth2","mac":"aa:bb:cc:00:00:03","addresses":["192.168.1.5/24"]}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tools t;
    // The blanks around the system name are cut off, as they are for the processor model below,
    // where the first entry is the one reported.
    t.sys.hostResult = HostInfo{"id", "mac1", " darwin ", "14.5", "23.5.0", 3600, 1700000000};
    t.sys.cpuModelsResult = std::vector<std::string>{"  Apple M2 ", "Apple M2"};
    t.sys.cpuCountResult = 8;
    t.sys.memoryResult = MemoryInfo{10000, 2500, 25};
    // The second mount reports a total size of 0 and is therefore missing from "drives".
    t.sys.partitionsResult = std::vector<Partition>{{"/dev/disk1", "/", "apfs"}, {"/dev/disk2", "/empty", "apfs"}};
    t.sys.usageByMount = {{"/", DiskUsage{500, 200, 300}}, {"/empty", DiskUsage{0, 0, 0}}};
    t.sys.interfacesResult = c.interfaces;
    EXPECT_EQ(t.ask(1, R"("op":"sysinfo")"),
              R"(,"data":{"os":{"name":"darwin","version":"14.5","kernel":"23.5.0","arch":"x86_64","hostname":"mac1",)"
              R"("uptime":3600,"boot":1700000000},"cpu":{"name":"Apple M2","mhz":2400.5,"cores":4,"threads":8},)"
              R"("memory":{"total":10000,"used":2500,"free":3000},)"
              R"("drives":[{"mount":"/","fs":"apfs","total":500,"free":200}],"network":)" + c.network + "}}");
  }
}

TEST(ToolServer, SysinfoLeavesOutWhatCannotBeRead) {
  Tools t;
  t.sys.hostResult = fail("no host");
  t.sys.cpuModelsResult = fail("no cpuinfo");
  t.sys.memoryResult = fail("no memory");
  t.sys.partitionsResult = fail("no mounts");
  t.sys.interfacesResult = fail("no interfaces");
  // The groups "os", "cpu" and "memory" vanish completely, even though the readers for
  // architecture and processor details still answer. The two lists stay as null.
  EXPECT_EQ(t.ask(1, R"("op":"sysinfo")"), R"(,"data":{"drives":null,"network":null}})");
}

TEST(ToolServer, TerminalLimitAndNumbers) {
  Tools t;
  for (int sid = 1; sid <= 4; ++sid)
    EXPECT_EQ(t.ask(sid, R"("op":"term.open")"), fmt::format(R"(,"data":{{"sid":{}}}}})", sid));
  EXPECT_EQ(t.ask(5, R"("op":"term.open")"), R"(,"error":"four terminals are open already: close one first"})");

  // A background job that holds the output open does not keep a closed terminal alive.
  EXPECT_EQ(t.ask(6, R"("op":"term.in","sid":2,"data":"sleep 1000 &\necho started\n")"), R"(,"data":null})");
  // Waiting for this text makes sure the background job has been started before the terminal is
  // closed.
  EXPECT_NE(t.outputWith(2, "started").find("started"), std::string::npos);
  EXPECT_EQ(t.ask(7, R"("op":"term.close","sid":2)"), R"(,"data":null})");
  bool closed = false;
  t.output(2, std::string::npos, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(t.ask(8, R"("op":"term.in","sid":2,"data":"ls\n")"), R"(,"error":"that terminal has closed"})");

  // Four numbers were given out, and the refused fifth request used none, so the next is 5. The
  // freed number 2 is not given out again, so late messages for the old terminal cannot be taken
  // for the new one's.
  EXPECT_EQ(t.ask(9, R"("op":"term.open")"), R"(,"data":{"sid":5}})");
  // A shell that exits by itself is reported and forgotten.
  EXPECT_EQ(t.ask(10, R"("op":"term.in","sid":3,"data":"exit\n")"), R"(,"data":null})");
  closed = false;
  // The closing message has to be read before the next open, since three other terminals are still
  // running and the limit is four.
  t.output(3, std::string::npos, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(t.ask(11, R"("op":"term.open")"), R"(,"data":{"sid":6}})");
}

TEST(ToolServer, ATerminalThatCannotStartUsesUpItsNumber) {
  testing::TempDir dir;
  // The path names a file that does not exist yet, so the first open fails, and the same server
  // can succeed once the file is written.
  std::string shell = dir.file("shell");
  toolParts p;
  p.shell = shell;
  p.shellArgs = {};
  Tools t(std::move(p));
  std::string a = t.ask(1, R"("op":"term.open")");
  EXPECT_TRUE(a.starts_with(R"(,"error":"the terminal could not be started: )")) << a;

  // The file must be executable, and it is closed before the next open because Linux refuses to
  // run a file that is still open for writing.
  int fd = ::open(shell.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0700);
  ASSERT_GE(fd, 0);
  std::string script = "#!/bin/sh\nexec cat\n";
  ASSERT_EQ(::write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
  ::close(fd);
  // The failed attempt took number 1.
  EXPECT_EQ(t.ask(2, R"("op":"term.open")"), R"(,"data":{"sid":2}})");
}

TEST(ToolServer, TermInRefusesTooMuchAndWritesNothing) {
  Tools t(catTerminal());
  ASSERT_EQ(t.ask(1, R"("op":"term.open")"), R"(,"data":{"sid":1}})");
  // This is one byte over the 65536 that the next request shows to be accepted.
  EXPECT_EQ(t.ask(2, R"("op":"term.in","sid":1,"data":")" + std::string(65'537, 'x') + "\""),
            R"(,"error":"too much at once"})");
  std::string most(65'536, 'y');
  EXPECT_EQ(t.ask(3, R"("op":"term.in","sid":1,"data":")" + most + "\""), R"(,"data":null})");
  // Any byte of the refused input would come out ahead of the y's, so an exact match proves that
  // nothing of it was written.
  EXPECT_EQ(t.output(1, most.size()), most);
}

TEST(ToolServer, AShellThatStopsReadingHoldsAtMostAMebibyteOfInput) {
  toolParts p;
  p.shell = "/bin/sleep";  // a shell that never reads what is typed
  p.shellArgs = {"1000"};
  Tools t(p);
  ASSERT_EQ(t.ask(1, R"("op":"term.open")"), R"(,"data":{"sid":1}})");
  const std::string piece(65'536, 'z');
  for (std::uint32_t id = 100; id < 140; ++id)
    t.server->receive(fmt::format(R"({{"t":"tool","id":{},"op":"term.in","sid":1,"data":"{}"}})", id, piece));
  // What the pipe holds (64 KiB here, a few pieces on any system), what the writer has in hand and
  // 16 pieces waiting: the rest is refused.
  for (std::uint32_t id = 124; id < 140; ++id) EXPECT_EQ(t.answerTo(id), R"(,"error":"too much at once"})") << id;
  EXPECT_EQ(t.ask(2, R"("op":"term.close","sid":1)"), R"(,"data":null})");
}

TEST(ToolServer, TermInKeepsTheOrderOfManyRequests) {
  Tools t(catTerminal());
  ASSERT_EQ(t.ask(1, R"("op":"term.open")"), R"(,"data":{"sid":1}})");
  std::string want;
  // More than a pipe holds, so that writes wait for the shell to read.
  for (int i = 0; i < 300; ++i) {
    // The request needs the two characters \n, which JSON turns into the newline that `want`
    // holds. Each line is 4 + 1000 + 1 = 1005 bytes, so 300 of them make 301500.
    std::string line = fmt::format("{:04}{}\\n", i, std::string(1000, 'a' + i % 26));
    want += fmt::format("{:04}{}\n", i, std::string(1000, 'a' + i % 26));
    // The requests go out without waiting for answers, so many are pending at once and only the
    // server can keep them in order.
    t.server->receive(fmt::format(R"({{"t":"tool","id":{},"op":"term.in","sid":1,"data":"{}"}})", 100 + i, line));
  }
  std::string got = t.output(1, want.size());
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "output differs from what was sent, in order";
  // These answers arrived mixed with the output and were kept back while it was read, so they can
  // still be asked for by id.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(t.answerTo(100 + i), R"(,"data":null})");
}

TEST(ToolServer, TerminalOutputComesInPiecesWithInvalidBytesReplaced) {
  toolParts p;
  // The bytes \377\376 can never occur in UTF-8 and become a single "?", while \303\251 is a valid
  // two-byte letter and passes unchanged.
  p.shellArgs = {"-c", R"(printf 'x\377\376y\303\251\n'; head -c 40000 /dev/zero | tr '\000' a)"};
  Tools t(std::move(p));
  ASSERT_EQ(t.ask(1, R"("op":"term.open")"), R"(,"data":{"sid":1}})");
  bool closed = false;
  std::vector<std::size_t> pieces;
  std::string out = t.output(1, std::string::npos, &closed, &pieces);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(out == "x?y\xc3\xa9\n" + std::string(40000, 'a')) << out.substr(0, 20) << " (" << out.size() << ")";
  // With 40006 bytes in total, this fails if the output is sent as one or two large messages. The
  // sizes are those of the decoded text, after the replacement.
  ASSERT_GE(pieces.size(), 3u);
  for (std::size_t n : pieces) EXPECT_LE(n, termPiece);
}

TEST(ToolServer, ReplacesEachRunOfInvalidBytes) {
  // One "?" stands for a whole run, however long. A lone \xc3 at the end is an unfinished letter,
  // and \xed\xa0\x80 encodes a surrogate, which UTF-8 forbids. The literal before "b" is split
  // because b would be read as another hex digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},           {"\xff", "?"},           {"a\xff\xfe" "b", "a?b"},
      {"\xc3\xa9\xc3", "\xc3\xa9?"}, {"\xe2\x82\xac", "\xe2\x82\xac"}, {"\xed\xa0\x80z", "?z"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(replaceInvalidUtf8(in), want);
}

TEST(ToolServer, CloseAllEndsEveryTerminal) {
  Tools t;
  for (int sid = 1; sid <= 3; ++sid) ASSERT_EQ(t.ask(sid, R"("op":"term.open")"), fmt::format(R"(,"data":{{"sid":{}}}}})", sid));
  t.server->closeAll();
  for (std::uint32_t sid = 1; sid <= 3; ++sid) {
    bool closed = false;
    // The terminals may close in any order, since messages for the other numbers are kept until
    // their turn.
    t.output(sid, std::string::npos, &closed);
    EXPECT_TRUE(closed) << sid;
  }
  EXPECT_EQ(t.ask(9, R"("op":"term.in","sid":1,"data":"ls\n")"), R"(,"error":"that terminal has closed"})");
  // The server still accepts work after closing everything, and its numbering goes on from 3.
  EXPECT_EQ(t.ask(10, R"("op":"term.open")"), R"(,"data":{"sid":4}})");
}

}  // namespace
}  // namespace vlm

namespace vlm {
namespace {

// With `pty` the shell gets a terminal of the viewer's size that follows "term.resize", is its
// controlling terminal (job control), and knows its type; without it the pipe shell stays as it was.
TEST(ToolServer, ATerminalOnAPseudoTerminalHasTheViewersSize) {
  Tools t;
  ASSERT_EQ(t.ask(1, R"("op":"term.open","pty":true,"cols":100,"rows":30)"), R"(,"data":{"sid":1,"pty":true}})");
  t.server->receive(
      R"({"t":"tool","id":2,"op":"term.in","sid":1,"data":"stty size; echo T=$TERM; tty; ps -o stat= -p $$; echo E''ND\n"})");
  std::string out = t.outputWith(1, "END");
  EXPECT_NE(out.find("30 100"), std::string::npos) << out;
  EXPECT_NE(out.find("T=xterm-256color"), std::string::npos) << out;
  EXPECT_NE(out.find("/dev/pts/"), std::string::npos) << out;
  EXPECT_NE(out.find("Ss"), std::string::npos) << out;  // the shell leads its session
  EXPECT_EQ(t.ask(3, R"("op":"term.resize","sid":1,"cols":120,"rows":40)"), R"(,"data":null})");
  t.server->receive(R"({"t":"tool","id":4,"op":"term.in","sid":1,"data":"stty size\n"})");
  EXPECT_NE(t.outputWith(1, "40 120").find("40 120"), std::string::npos);
  // A size out of range is kept to what a terminal can be.
  EXPECT_EQ(t.ask(5, R"("op":"term.resize","sid":1,"cols":-5,"rows":99999)"), R"(,"data":null})");
  t.server->receive(R"({"t":"tool","id":6,"op":"term.in","sid":1,"data":"stty size\n"})");
  EXPECT_NE(t.outputWith(1, "1000 80").find("1000 80"), std::string::npos);
  t.server->receive(R"({"t":"tool","id":7,"op":"term.in","sid":1,"data":"exit\n"})");
  bool closed = false;
  t.output(1, std::string::npos, &closed);
  EXPECT_TRUE(closed);

  ASSERT_EQ(t.ask(8, R"("op":"term.open")"), R"(,"data":{"sid":2}})");
  t.server->receive(R"({"t":"tool","id":9,"op":"term.in","sid":2,"data":"tty || echo NOTTY\n"})");
  EXPECT_NE(t.outputWith(2, "NOTTY").find("not a tty"), std::string::npos);
}

}  // namespace
}  // namespace vlm
