// The message channel over the WebSocket client, to a server on loopback: throughput for picture-sized
// binary messages and for small text messages against plain loopback TCP carrying the same messages
// (a 4-byte length before each, one write a message), and the send queue against a reader that pauses.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "agent/lib/channel.h"
#include "agent/lib/websocket.h"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// One connection's reader on 127.0.0.1 that counts what arrives and can be told to stop reading.
class Sink {
 public:
  Sink() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~Sink() {
    paused_ = false;
    paused_.notify_all();
    thread_.join();
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

  // Waits until `n` messages in all have arrived.
  void awaitMessages(std::uint64_t n) {
    want_ = n;
    for (std::uint64_t seen = messages_.load(); seen < n; seen = messages_.load()) messages_.wait(seen);
  }
  std::uint64_t messages() const { return messages_.load(); }

  void pause() { paused_ = true; }
  void resume() {
    paused_ = false;
    paused_.notify_all();
  }

 private:
  void serve() {
    tcp::socket socket(io_);
    acceptor_.accept(socket);
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.read_message_max(64 << 20);
    ws.accept();
    boost::beast::flat_buffer buffer;
    for (;;) {
      paused_.wait(true);
      boost::system::error_code ec;
      ws.read(buffer, ec);
      if (ec) return;
      buffer.clear();
      // Woken only at the count waited for: a wake per message would cost the reader more than the read.
      if (messages_.fetch_add(1) + 1 >= want_.load()) messages_.notify_all();
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<std::uint64_t> messages_{0};
  std::atomic<std::uint64_t> want_{0};
  std::atomic<bool> paused_{false};
};

struct Link {
  Sink sink;
  std::unique_ptr<vlm::WebSocket> ws;
  vlm::WebSocketOptions opt;

  Link() {
    auto dialed = vlm::WebSocket::dial(vlm::Context::background(), sink.url(), opt);
    if (!dialed) {
      std::fprintf(stderr, "dial: %s\n", dialed.error().message().c_str());
      std::abort();
    }
    ws = std::move(*dialed);
  }
  ~Link() { ws->close(); }
};

// Each iteration sends `batch` messages and waits until the server has read them all, so the time
// counts the whole trip, not only the queueing.
void throughput(benchmark::State& state, bool binary, std::size_t size, int batch) {
  Link link;
  vlm::MessageChannel& ch = *link.ws;
  const std::string payload(size, binary ? '\x5a' : 'z');
  const vlm::Context ctx = vlm::Context::background();
  std::uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      vlm::Error e = vlm::sendWithin(ctx, ch, {binary, payload});
      if (e) {
        state.SkipWithError(e.message().c_str());
        return;
      }
    }
    sent += static_cast<std::uint64_t>(batch);
    link.sink.awaitMessages(sent);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(sent * size));
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
}

void BM_ChannelBinary256KiB(benchmark::State& state) { throughput(state, true, 256 << 10, 64); }
BENCHMARK(BM_ChannelBinary256KiB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ChannelText100B(benchmark::State& state) { throughput(state, false, 100, 10'000); }
BENCHMARK(BM_ChannelText100B)->UseRealTime()->Unit(benchmark::kMillisecond);

// The yardstick: the same messages over a plain loopback TCP connection, each a 4-byte length and
// its bytes written with one call, read by a thread that counts them.
void rawTcp(benchmark::State& state, std::size_t size, int batch) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 1) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    state.SkipWithError("cannot listen on 127.0.0.1");
    return;
  }
  std::atomic<std::uint64_t> messages{0}, want{0};
  std::thread reader([&] {
    int fd = ::accept(lfd, nullptr, nullptr);
    std::vector<char> buf(64 << 10);
    std::uint64_t need = 4;  // bytes to the end of the length or of the message being read
    bool inLength = true;
    std::uint32_t length = 0;
    int lengthRead = 0;
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      for (ssize_t i = 0; i < n;) {
        if (inLength) {
          length |= std::uint32_t(static_cast<unsigned char>(buf[i++])) << (8 * lengthRead++);
          if (lengthRead == 4) inLength = false, need = length;
        } else {
          std::uint64_t take = std::min<std::uint64_t>(need, std::uint64_t(n - i));
          i += static_cast<ssize_t>(take);
          need -= take;
        }
        if (!inLength && need == 0) {
          inLength = true, length = 0, lengthRead = 0;
          if (messages.fetch_add(1) + 1 >= want.load()) messages.notify_all();
        }
      }
    }
    ::close(fd);
  });
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    state.SkipWithError("cannot connect");
    reader.join();
    return;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string message(4 + size, '\x5a');
  for (int k = 0; k < 4; ++k) message[k] = static_cast<char>(size >> (8 * k));
  std::uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i)
      for (std::size_t off = 0; off < message.size();) {
        ssize_t n = ::write(fd, message.data() + off, message.size() - off);
        if (n <= 0) {
          state.SkipWithError("write failed");
          break;
        }
        off += static_cast<std::size_t>(n);
      }
    sent += static_cast<std::uint64_t>(batch);
    want = sent;
    for (std::uint64_t seen = messages.load(); seen < sent; seen = messages.load()) messages.wait(seen);
  }
  ::close(fd);
  reader.join();
  ::close(lfd);
  state.SetBytesProcessed(static_cast<std::int64_t>(sent * size));
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
}

void BM_RawTcp256KiB(benchmark::State& state) { rawTcp(state, 256 << 10, 64); }
BENCHMARK(BM_RawTcp256KiB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawTcp100B(benchmark::State& state) { rawTcp(state, 100, 10'000); }
BENCHMARK(BM_RawTcp100B)->UseRealTime()->Unit(benchmark::kMillisecond);

// The reader stops for a second while the sender offers 256 KiB messages as fast as it can: the
// sender is answered at once every time, and the queue holds no more than its budget.
void BM_ChannelPausedReader(benchmark::State& state) {
  Link link;
  vlm::MessageChannel& ch = *link.ws;
  const std::string payload(256 << 10, '\x5a');
  std::uint64_t queued = 0, full = 0;
  std::size_t most = 0;
  std::vector<double> took;  // microseconds per trySend
  took.reserve(1 << 20);
  for (auto _ : state) {
    link.sink.pause();
    vlm::ChannelMessage m{true, payload};
    auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until) {
      auto t0 = std::chrono::steady_clock::now();
      vlm::SendResult r = ch.trySend(std::move(m));  // a refused message stays with the sender
      took.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      if (r == vlm::SendResult::queued) {
        ++queued;
        m = {true, payload};
      }
      if (r == vlm::SendResult::full) ++full;
      most = std::max(most, ch.queuedBytes());
    }
    std::size_t held = ch.queuedBytes();
    std::sort(took.begin(), took.end());
    auto pct = [&](double p) { return took[static_cast<std::size_t>(p * static_cast<double>(took.size() - 1))]; };
    std::printf("paused reader: %llu sends queued, %llu answered full; queued bytes %zu (most %zu) of a %zu budget; "
                "trySend median %.2f us, 99.9%% %.2f us, longest %.1f us\n",
                static_cast<unsigned long long>(queued), static_cast<unsigned long long>(full), held, most,
                link.opt.sendBudget, pct(0.5), pct(0.999), took.back());
    state.counters["queued_bytes"] = static_cast<double>(held);
    state.counters["most_queued"] = static_cast<double>(most);
    state.counters["budget"] = static_cast<double>(link.opt.sendBudget);
    state.counters["full_answers"] = static_cast<double>(full);
    state.counters["trySend_p999_us"] = pct(0.999);
    link.sink.resume();
    link.sink.awaitMessages(queued);
  }
}
BENCHMARK(BM_ChannelPausedReader)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
