// The agent program as a user meets it: commands, flags, exit statuses and texts.
#include <filesystem>

#include <gtest/gtest.h>

#include "agent/core/cli.h"
#include "agent/lib/file.h"
#include "agent/lib/json.h"
#include "build_settings.h"
#include "tests/support/agent_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_server.h"

namespace vlm {
namespace {

using testing::WsServer;

using testing::AgentDir;
using testing::AgentRun;
using testing::runAgent;
using testing::TempDir;
using testing::writeFile;

// Printed on the error stream, together with exit status 1.
const std::string notBuiltLine = "Error: this command is not built into this agent yet\n";
// Has no line end of its own, so two prompts in a row compare as pressEnter + pressEnter.
const std::string pressEnter = "\nPress Enter to close this window.";

TEST(Program, VersionFormsAndUsageErrors) {
  for (const char* form : {"-v", "version", "--version"}) {
    auto r = runAgent({form});
    EXPECT_EQ(r.status, 0) << form;
    EXPECT_EQ(r.out, "0.8.37\n") << form;
  }
  // Commands are matched exactly, letter case included, and "-version" with one dash is not a form
  // of "--version". Usage errors go to the error stream with status 2 and leave the output empty,
  // so a script reading it gets nothing.
  for (const char* bad : {"-version", "nosuch", "Status"}) {
    auto r = runAgent({bad});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_EQ(r.err, shortUsage()) << bad;
    EXPECT_EQ(r.out, "") << bad;
  }
  EXPECT_TRUE(shortUsage().starts_with("Vellmor Agent 0.8.37\n\n  vellmor-agent install --token <enrollment token> [--server "));
}

TEST(Program, WindowsOnlyCommands) {
  auto tray = runAgent({"tray"});
  EXPECT_EQ(tray.status, 1);
  EXPECT_EQ(tray.err, "Error: the chat icon is available on Windows only\n");
  auto chat = runAgent({"chat-window"});
  EXPECT_EQ(chat.status, 1);
  EXPECT_EQ(chat.err, "Error: the chat box is available on Windows only\n");
}

// An error names the flag with one dash however it was typed: "--nosuch" becomes "-nosuch". Asking
// for help is no error and ends with 0, yet the list still goes to the error stream.
TEST(Program, FlagErrorsListTheFlags) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"install", "-token"}, 2, "flag needs an argument: -token\n"},
      {{"install", "--nosuch"}, 2, "flag provided but not defined: -nosuch\n"},
      {{"install", "-h"}, 0, ""},
      {{"install", "--help"}, 0, ""},
      {{"status", "-x"}, 2, "flag provided but not defined: -x\n"},
  };
  for (const auto& c : cases) {
    auto r = runAgent(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    // The complaint must come before the flag list. For the help rows says is empty, which any
    // text starts with, so they rest on the status and the list below.
    EXPECT_TRUE(r.err.starts_with(c.says)) << r.err;
    if (c.args[0] == "install") {
      EXPECT_NE(r.err.find("the organization's enrollment token from the admin portal"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("keep the window open at the end"), std::string::npos);
      EXPECT_NE(r.err.find("the Vellmor server (default \"" VELLMOR_DEFAULT_SERVER "\")"), std::string::npos);
    }
  }
}

// The same command runs twice on one data folder, before and after agent.json exists. Missing
// enrollment is reported in the text and is no failure: the status is 0 both times.
TEST(Program, StatusWithoutAndWithEnrolment) {
  AgentDir dir;
  std::vector<std::string> env = {"VELLMOR_AGENT_DIR=" + dir.path() + "/data"};
  auto none = runAgent({"status"}, "", env);
  EXPECT_EQ(none.status, 0);
  // No launchd and no daemon definition on this machine.
  EXPECT_EQ(none.out,
            "Vellmor Agent 0.8.37\nService: not installed\n"
            "Enrollment: none found (or not readable without administrator rights)\n");

  writeFile(dir.data("agent.json"), R"({"server":"https://vellmor.example.com","device_id":"dev-42","token":"secret"})");
  auto some = runAgent({"status"}, "", env);
  EXPECT_EQ(some.status, 0);
  EXPECT_EQ(some.out,
            "Vellmor Agent 0.8.37\nService: not installed\nServer:  https://vellmor.example.com\nDevice:  dev-42\n");
  // The device token lies in the same file as the server and device id and must not be shown with
  // them.
  EXPECT_EQ(some.out.find("secret"), std::string::npos);
}

TEST(Program, UnbuiltRolesSaySo) {
  AgentDir dir;
  std::vector<std::string> env = {"VELLMOR_AGENT_DIR=" + dir.path() + "/data"};
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"mac-ui", "notice"}}) {
    auto r = runAgent(args, "", env);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, notBuiltLine) << args[0];
  }
}

TEST(Program, RemoteHelperRunsTheSessionItIsHandedAndLogsItsEnd) {
  AgentDir dir;
  std::vector<std::string> env = {"VELLMOR_AGENT_DIR=" + dir.path() + "/data"};
  // The helper takes its session from standard input. Empty input, a missing Session, an empty
  // Session and text that is not JSON all end in the same refusal.
  for (const char* bad : {"", "{}", R"({"Session":""})", "not json"}) {
    auto helper = runAgent({"remote-helper"}, bad, env);
    EXPECT_EQ(helper.status, 1) << bad;
    EXPECT_EQ(helper.err, "Error: remote-helper is started by the agent, not by hand\n") << bad;
  }

  // The log drops its lines when the data folder is missing, and the check for the end of the
  // session below reads that log.
  std::filesystem::create_directories(dir.path() + "/data");
  // The relay ends the session as soon as the helper connects, then reads so that the connection
  // stays open until the helper closes it. Errors land in ec, because the closing itself makes the
  // read fail.
  WsServer relay([](WsServer::Socket& ws, const WsServer::Request&) {
    boost::system::error_code ec;
    ws.text(true);
    ws.write(boost::asio::buffer(std::string(R"({"type":"ended"})")), ec);
    boost::beast::flat_buffer b;
    ws.read(b, ec);
  });
  std::string spec = R"({"Server":")" + relay.base() + R"(","Session":"s-7","Ticket":"t","Mode":"tools"})" + "\n";
  auto helper = runAgent({"remote-helper"}, spec, env);
  EXPECT_EQ(helper.status, 0) << helper.err;
  // One request means that the helper did not connect again after the session was ended.
  EXPECT_EQ(relay.requests().size(), 1u);
  // A log that cannot be read becomes an empty text, so the search fails as an ordinary
  // expectation.
  EXPECT_NE(readFile(dir.data("agent.log")).value_or("").find("remote session s-7 ended\n"), std::string::npos);
}

TEST(Program, ReportPrintsTheInventoryInKeyOrder) {
  AgentDir dir;
  auto r = runAgent({"report"}, "", {"VELLMOR_AGENT_DIR=" + dir.path() + "/data"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with("}\n"));
  EXPECT_TRUE(r.out.starts_with("{\n  \"agent_version\": \"0.8.37\",\n"));  // two-blank indent
  auto doc = json::Document::parse(r.out);
  ASSERT_TRUE(doc) << doc.error().message();
  json::Value root = doc->root();
  // The full order of the keys. A report may leave some out, as the first one does with updates
  // and services, but those present must follow this order.
  const std::vector<std::string> order = {
      "agent_version", "machine_id", "hostname", "platform", "os", "os_version", "kernel", "arch", "device_type",
      "manufacturer", "model", "serial_number", "cpu", "memory", "disks", "smart", "uptime_seconds", "boot_time",
      "last_user", "users", "ips", "mac", "wake", "firewall", "antivirus", "pending_reboot", "updates", "events",
      "probes", "apps", "services", "encryption", "volumes", "baseline", "uac", "admins", "patch", "safe_mode"};
  // Walks both lists forward together. From agent_version to hostname, for example, at steps over
  // an absent machine_id. A key that is unknown or comes too late drives at to the end of the
  // list, and the assertion below names it.
  std::size_t at = 0;
  for (std::size_t i = 0; i < root.size(); ++i) {
    std::string key(root.memberKey(i));
    while (at < order.size() && order[at] != key) ++at;
    ASSERT_LT(at, order.size()) << "key out of order or unknown: " << key;
  }
  EXPECT_EQ(root.get("platform")->string(), "darwin");
  EXPECT_EQ(root.get("arch")->string(), "amd64");
  EXPECT_FALSE(root.get("hostname")->string().empty());
  // toInt64 returns whether the value is a whole number that fits and stores it in its argument,
  // so it is asserted before the number is used.
  std::int64_t cores = 0, total = 0;
  ASSERT_TRUE(root.get("cpu")->get("cores")->toInt64(cores));
  EXPECT_GE(cores, 1);
  ASSERT_TRUE(root.get("memory")->get("total_bytes")->toInt64(total));
  EXPECT_GT(total, 0);
  EXPECT_GE(root.get("disks")->size(), 1u);
  EXPECT_FALSE(root.get("updates"));  // the first report comes before any update scan finished
  EXPECT_FALSE(root.get("services"));
}

// Runs the agent as the nobody user, so that the installer roles refuse before they touch this
// machine's folders or launchd.
AgentRun runAsNobody(const std::vector<std::string>& args, const std::string& input, const std::vector<std::string>& env,
                     const std::string& program = VELLMOR_AGENT_PATH) {
  // setpriv takes its own options first, then the program, then that program's arguments. 65534 is
  // the nobody user, and clearing the groups drops rights the tests' own user may have through
  // them. Changing user needs privileges, so these tests have to be started with them.
  std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups", program};
  all.insert(all.end(), args.begin(), args.end());
  return runAgent(all, input, env, "/usr/bin/setpriv");
}

// The install and uninstall refusals differ in wording, so the tests also show which of the two
// roles ran.
const std::string installNeedsRoot =
    "Error: run it with sudo (it asks for this Mac's password): sudo ./vellmor-agent install --token <token>\n";
const std::string uninstallNeedsRoot = "Error: run it with sudo: sudo vellmor-agent uninstall\n";

TEST(Program, InstallerRolesPauseAndRefuseWithoutRoot) {
  AgentDir dir;
  std::vector<std::string> env = {"VELLMOR_AGENT_DIR=" + dir.path() + "/data"};
  // With pause the error is written, Enter awaited, and the common exit writes it again; uninstall
  // pauses only after an error, install after success too (covered by the installer tests).
  struct Case {
    std::vector<std::string> args;
    std::string err, out;
  } cases[] = {
      {{"install", "--token", "x"}, installNeedsRoot, ""},
      {{"install", "--pause"}, installNeedsRoot + installNeedsRoot, pressEnter},
      {{"uninstall"}, uninstallNeedsRoot, ""},
      {{"uninstall", "--pause", "--code", "abc"}, uninstallNeedsRoot + uninstallNeedsRoot, pressEnter},
  };
  // The single line end given as input answers the one prompt of the --pause rows. The row with
  // --code gets the same refusal as plain uninstall, so the check for root comes before the code
  // matters.
  for (const auto& c : cases) {
    // The remainder keeps the index inside the list: with one argument 1 % 1 is 0, with two or
    // more it is 1.
    SCOPED_TRACE(c.args[0] + " " + c.args[1 % c.args.size()]);
    auto r = runAsNobody(c.args, "\n", env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
  }
}

// Copies the program under another file name, as a download would name it.
std::string copyAs(const TempDir& dir, const std::string& name, const std::string& trailer = "") {
  std::string path = dir.file(name);
  std::filesystem::copy_file(VELLMOR_AGENT_PATH, path);
  // Appended in binary mode behind the program's own bytes. The stream is a temporary and closes
  // at the end of this statement; Linux refuses to run a file that is still open for writing.
  if (!trailer.empty()) std::ofstream(path, std::ios::app | std::ios::binary) << trailer;
  // This replaces the permissions instead of adding to them: the owner may do everything, others
  // nothing.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

TEST(Program, NoArgumentStarts) {
  TempDir dir;
  std::string token = std::string(VELLMOR_TOKEN_PREFIX) + "_" + std::string(40, 'k');
  std::vector<std::string> env = {"VELLMOR_AGENT_DIR=" + dir.path() + "/data"};

  // No token anywhere: the long help, a wait for Enter, status 2.
  std::string plain = copyAs(dir, "vellmor-agent");
  auto help = runAgent({}, "\n", env, plain);
  EXPECT_EQ(help.status, 2);
  EXPECT_EQ(help.out, longHelp("vellmor-agent") + pressEnter);
  EXPECT_NE(help.out.find(".\\vellmor-agent install --token " VELLMOR_TOKEN_PREFIX "_...\n"), std::string::npos);

  // A token in the trailer (or the name) makes it an installer: setup runs, pauses, and an error
  // pauses once more. Run as nobody, its install refuses before it touches anything.
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  for (std::string installer : {copyAs(dir, "Vellmor Installer.bin", "\nVELLMOR-ENROLL " + token + "\n"),
                                copyAs(dir, "Vellmor Installer " + token)}) {
    std::filesystem::permissions(installer, std::filesystem::perms(0755));
    auto setup = runAsNobody({}, "\n\n", env, installer);
    EXPECT_EQ(setup.status, 1);
    EXPECT_EQ(setup.err, installNeedsRoot);
    EXPECT_EQ(setup.out, pressEnter + pressEnter);
  }
  // The setup command: the same wait after the error line, then the common error exit repeats it.
  auto setupCommand = runAsNobody({"setup"}, "\n\n", env, copyAs(dir, "vellmor-agent setup"));
  EXPECT_EQ(setupCommand.status, 1);
  EXPECT_EQ(setupCommand.err, installNeedsRoot + installNeedsRoot);
  EXPECT_EQ(setupCommand.out, pressEnter + pressEnter);

  // An SOS name enters support mode (against the default server, so in a network namespace of its
  // own where that address leads nowhere); the end of its input ends it. The same file with an
  // argument does not.
  std::string sos = copyAs(dir, "Vellmor SOS");
  if (::geteuid() == 0 && ::access("/usr/bin/unshare", X_OK) == 0) {
    auto sosRun = runAgent({"--net", sos}, "", env, "/usr/bin/unshare");
    EXPECT_EQ(sosRun.status, 0) << sosRun.err;
    EXPECT_TRUE(sosRun.out.starts_with("VelloSOS 0.8.37\nVellmor will never ask")) << sosRun.out;
  }
  EXPECT_EQ(runAgent({"version"}, "", env, sos).out, "0.8.37\n");
}

}  // namespace
}  // namespace vlm
