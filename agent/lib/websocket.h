// A WebSocket client connection: dial with headers and a time limit, a per-message read limit,
// keep-alive pings and an idle time-out, queued sends up to a byte budget (the message channel) and
// text and binary writes with a time limit from any thread, and an immediate close. Kept free of the
// networking library's headers because much of the program includes it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/lib/channel.h"
#include "agent/lib/context.h"
#include "agent/lib/error.h"

namespace vlm {

namespace errors {
// The connection is closed: by close(), by the peer, or because a failure ended it. Message
// "websocket: closed"; errors for a close by the peer wrap it with more detail. It is an
// errors::channelClosed.
extern const Error wsClosed;
// An incoming message was larger than the read limit; the connection is closed. Message
// "websocket: message too big".
extern const Error wsMessageTooBig;
}  // namespace errors

struct WebSocketOptions {
  // Extra headers of the upgrade request, e.g. Authorization and User-Agent. No other
  // User-Agent is sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // Bounds the whole dial: name lookup, TCP connect, TLS handshake and upgrade.
  std::chrono::milliseconds dialTimeout{30000};
  // Largest accepted incoming message in bytes; 0 takes this default.
  std::size_t readLimit = 1 << 20;
  // The message channel's send queue: trySend answers full over `sendBudget` queued bytes, and
  // lowWater() is ready at or below `sendLowWater`.
  std::size_t sendBudget = 4 << 20;
  std::size_t sendLowWater = 1 << 20;
  // A ping goes out every `pingInterval`, and the connection fails with an error that is
  // errors::timeout when no frame at all came from the peer for `idleTimeout`; zero turns either
  // off. Both run on the dial context's clock. Frames are seen only while a read runs, so a
  // connection with an idle time-out needs a read running at all times.
  std::chrono::milliseconds pingInterval{0};
  std::chrono::milliseconds idleTimeout{0};
  // Tests only: a PEM file of certificates trusted in addition to the system store.
  std::string extraCaFile;
};

// One client connection. Reads come from one task at a time; sends and writes may come from any
// number of tasks at once and go out whole, one after another, in the order they were made.
class WebSocket final : public MessageChannel {
 public:
  using Message = ChannelMessage;

  // A write limit that leaves only the context to bound the write.
  static constexpr std::chrono::milliseconds unlimited = std::chrono::milliseconds::max();

  // Dials a ws:// or wss:// URL. wss verifies the server's certificate chain against the system
  // store and its name (or IP address) against the URL's host, and sends the host name as SNI.
  // Both `ctx` and opt.dialTimeout bound the dial; running out of dialTimeout gives an error that
  // is errors::timeout, an ending `ctx` one that is its error. When `status` is given it receives
  // the HTTP status of the server's answer to the upgrade (101 when accepted, e.g. 401 when
  // refused), or 0 when no answer came.
  static Result<std::unique_ptr<WebSocket>> dial(const Context& ctx, std::string_view url,
                                                 const WebSocketOptions& opt, int* status = nullptr);

  // Blocks for the next whole message. Fails when the connection closes or breaks, a message is
  // over the read limit, or `ctx` ends; each of these closes the connection, so every later call
  // fails too. Pings are answered while a read waits.
  Result<Message> read(const Context& ctx) override;

  // The message channel: queues on the connection's own thread without waiting for the network.
  // Queued bytes are those of trySend only; the blocking writes below wait behind them but are
  // bounded by their own limits, not by the budget.
  SendResult trySend(Message&& m) override;
  std::size_t queuedBytes() const override;
  Waitable& lowWater() override;

  // Writes one message. The write fails with errors::timeout once `limit` has passed since the
  // call, or with the context's error once `ctx` ends. A write that was already on the wire then
  // closes the connection (the peer would see half a message); one still waiting behind other
  // writes is only dropped.
  Error writeText(const Context& ctx, std::string_view text, std::chrono::milliseconds limit = unlimited);
  Error writeBinary(const Context& ctx, std::string_view bytes, std::chrono::milliseconds limit = unlimited);

  // Closes the connection at once, without a closing handshake; queued sends are dropped, blocked
  // reads and writes on other threads return errors::wsClosed. Later calls do nothing.
  void close() override;

  // Closes. No read, write or wait on lowWater() may still be running.
  ~WebSocket() override;

  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  struct Impl;

 private:
  explicit WebSocket(std::unique_ptr<Impl> impl);
  Error write(const Context& ctx, bool binary, std::string_view data, std::chrono::milliseconds limit);

  std::unique_ptr<Impl> impl_;
};

}  // namespace vlm
