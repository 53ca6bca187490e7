// A WebSocket server on 127.0.0.1 for one test: accepts connections one after another, records each
// upgrade request, and hands the connection to the test's handler on the server's thread.
#pragma once

#include <sys/socket.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace vlm::testing {

class WsServer {
 public:
  using Socket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Handler = std::function<void(Socket&, const Request&)>;

  explicit WsServer(Handler handler)
      : handler_(std::move(handler)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  // The acceptor is closed only after the thread that accepts on it has ended: shutting the
  // listening socket down is what wakes that thread, and what it sees on every later accept.
  ~WsServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits until `n` connections have been accepted or `limit` passed; returns how many.
  std::size_t awaitConnections(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    // requests_ never shrinks, so connections that have already ended still count towards `n`.
    cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
    return requests_.size();
  }

  static std::string readText(Socket& ws, boost::system::error_code& ec) {
    boost::beast::flat_buffer b;
    ws.read(b, ec);
    return boost::beast::buffers_to_string(b.data());
  }

 private:
  void serve() {
    for (;;) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket sock(io_);
      acceptor_.accept(sock, ec);
      if (ec) return;
      // Listed before anything is read from it, so that the destructor can end a read that waits.
      int fd = sock.native_handle();
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        open_.push_back(fd);
      }
      Socket ws(std::move(sock));
      serveOne(ws);
      // Unlisted before `ws` closes its descriptor, whose number may then be reused.
      std::lock_guard lock(mu_);
      std::erase(open_, fd);
    }
  }

  void serveOne(Socket& ws) {
    boost::system::error_code ec;
    boost::beast::flat_buffer buf;
    Request req;
    boost::beast::http::read(ws.next_layer(), buf, req, ec);
    if (ec) return;
    ws.accept(req, ec);
    if (ec) return;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      cv_.notify_all();
    }
    handler_(ws, req);
  }

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mu_;  // guards the three below
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<Request> requests_;
  std::vector<int> open_;  // the connections being served
};

}  // namespace vlm::testing
