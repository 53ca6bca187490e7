// The file server's transfers through an in-memory channel, with a viewer that acknowledges every
// download frame at once and sends upload frames of 256 KiB one after another: what the server
// itself costs per byte, without the network.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "agent/lib/channel.h"
#include "agent/lib/json.h"
#include "agent/services/channel_output.h"
#include "agent/services/files.h"

namespace {

using namespace vlm;

constexpr std::size_t fileBytes = 64 << 20;

struct Scratch {
  std::string dir;
  Scratch() {
    char tmpl[] = "/tmp/vellmor-bench-files-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_Download(benchmark::State& state) {
  Scratch s;
  std::string path = s.dir + "/data.bin";
  std::ofstream(path, std::ios::binary) << std::string(fileBytes, 'd');
  Context ctx = Context::background();
  auto pair = makeChannelPair(8 << 20, 1 << 20);
  std::shared_ptr<MessageChannel> relay(std::move(pair.a));
  auto workers = std::make_shared<WorkerPool>(ctx, 8, 32);
  auto made = fileServer::make(fileServer::outputFor(std::make_shared<channelOutput>(relay)), workers,
                               {.dropdir = {}, .volumes = {}, .home = s.dir});
  fileServer& server = *made;
  std::uint32_t id = 0;
  for (auto _ : state) {
    ++id;
    server.receive(R"({"t":"fs","op":"get","id":)" + std::to_string(id) + R"(,"path":")" + path + "\"}");
    for (;;) {
      auto m = pair.b->read(ctx);
      if (!m) return state.SkipWithError("relay closed");
      if (m->binary) server.ack(id);
      else if (m->data.find("\"ok\"") != std::string::npos) break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fileBytes));
}
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Upload(benchmark::State& state) {
  Scratch s;
  Context ctx = Context::background();
  auto pair = makeChannelPair(8 << 20, 1 << 20);
  std::shared_ptr<MessageChannel> relay(std::move(pair.a));
  auto workers = std::make_shared<WorkerPool>(ctx, 8, 32);
  auto made = fileServer::make(fileServer::outputFor(std::make_shared<channelOutput>(relay)), workers,
                               {.dropdir = {}, .volumes = {}, .home = s.dir});
  fileServer& server = *made;
  std::string frame(5 + fsLimits::frameBytes, 'u');
  frame[0] = 3;
  std::uint32_t id = 0;
  for (auto _ : state) {
    ++id;
    for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<char>((id >> (8 * i)) & 0xff);
    server.receive(R"({"t":"fs","op":"put","mode":"replace","id":)" + std::to_string(id) + R"(,"size":)" +
                   std::to_string(fileBytes) + R"(,"path":")" + s.dir + "/up.bin\"}");
    for (std::size_t sent = 0; sent < fileBytes; sent += fsLimits::frameBytes) server.chunk(frame);
    // The answers: the first ack, one per frame, and the last one with ok.
    for (std::size_t n = 0; n < 1 + fileBytes / fsLimits::frameBytes; ++n)
      if (!pair.b->read(ctx)) return state.SkipWithError("relay closed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fileBytes));
}
BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
