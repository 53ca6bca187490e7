// The built agent in support mode: the sos subcommand and a downloaded support program.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/support/agent_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_server.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;
using testing::runAgent;
using testing::TempDir;
using testing::WsServer;

const std::string invite = "0123456789abcdef01234567";

// Gives every connection a code, then hands over.
WsServer::Handler codeThenHandover() {
  return [](WsServer::Socket& ws, const WsServer::Request&) {
    boost::system::error_code ec;
    (void)WsServer::readText(ws, ec);
    ws.text(true);
    ws.write(boost::asio::buffer(std::string(R"({"type":"code","code":"123456","shown":"123 456"})")), ec);
    ws.write(boost::asio::buffer(std::string(R"({"type":"handover"})")), ec);
    (void)WsServer::readText(ws, ec);
  };
}

TEST(SOSProgram, TheServerMustBeHttpsUnlessItIsThisComputer) {
  auto r = runAgent({"sos", "--server", "http://example.com"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: the server address must start with https://\n");
  EXPECT_EQ(r.out, "");
}

TEST(SOSProgram, HandoverEndsTheProgramWithStatusZero) {
  WsServer server(codeThenHandover());
  // A malformed resume value is dropped: the invite from the environment is used.
  // Its input stays open: only the server ends the run.
  auto r = runAgent({"sos", "--server", server.base(), "--resume", "0123456789abcdef0123456789ABCDEF"}, "",
                    {"VELLMOR_SOS_UI=json", "VELLMOR_SOS_INVITE=" + invite}, VELLMOR_AGENT_PATH, true);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target(), "/api/sos/ws?k=" + invite);
  EXPECT_NE(r.out.find(R"({"ev":"code","shown":"123 456","invited":false})"), std::string::npos) << r.out;
}

TEST(SOSProgram, ADownloadedProgramFindsItsInviteInItsTrailer) {
  TempDir dir;
  std::string copy = dir.file("VellmorSOS");
  std::filesystem::copy_file(VELLMOR_AGENT_PATH, copy);
  std::ofstream(copy, std::ios::app | std::ios::binary) << "\nVELLMOR-SOS " << invite << "\n";
  ::chmod(copy.c_str(), 0755);
  WsServer server(codeThenHandover());
  auto r = runAgent({"sos", "--server", server.base()}, "", {}, copy, true);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target(), "/api/sos/ws?k=" + invite);
  EXPECT_TRUE(r.out.starts_with("VelloSOS 0.8.37\n")) << r.out;
  EXPECT_NE(r.out.find("Code: 123 456\n"), std::string::npos) << r.out;
}

TEST(SOSProgram, TheEndOfInputEndsTheRun) {
  // Nothing answers at this address: the run waits to try again until its input ends.
  auto r = runAgent({"sos", "--server", "http://127.0.0.1:9"}, "", {"VELLMOR_SOS_UI=json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(R"({"ev":"status","text":"Connecting to Vellmor…"})")) << r.out;
}

}  // namespace
}  // namespace vlm
