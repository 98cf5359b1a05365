// Loopback stand-ins for TallyPrime used by the connector's tests.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "server_start.hpp"

namespace tally_test {

struct Seen {
  std::string method, path, content_type, body;
  bool has_expect = false;
};

// An HTTP server on 127.0.0.1 whose routes the test sets before start(); it keeps every
// request it was sent.
class FakeTally {
 public:
  explicit FakeTally(uint16_t port = 0) : wanted_port_(port) {
    server.set_payload_max_length(64 * 1024 * 1024);
  }
  ~FakeTally() { stop(); }

  // Routes whose requests are kept (before the handler answers, so a client that has its
  // answer always finds its request here).
  FakeTally& post(const std::string& pattern, httplib::Server::Handler handler) {
    server.Post(pattern, recording(std::move(handler)));
    return *this;
  }
  FakeTally& get(const std::string& pattern, httplib::Server::Handler handler) {
    server.Get(pattern, recording(std::move(handler)));
    return *this;
  }

  // Answers POST / with a fixed status and body.
  FakeTally& reply(int status, std::string body) {
    return post("/", [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "text/xml");
    });
  }

  uint16_t start() {
    port_ = wanted_port_ == 0
                ? server.bind_to_any_port("127.0.0.1")
                : (server.bind_to_port("127.0.0.1", wanted_port_) ? wanted_port_ : -1);
    if (port_ <= 0) return 0;
    thread_ = std::thread([this] { server.listen_after_bind(); });
    if (!test_servers::wait_until_running(server)) return 0;
    return static_cast<uint16_t>(port_);
  }

  void stop() {
    if (thread_.joinable()) {
      server.stop();
      thread_.join();
    }
  }

  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  httplib::Server::Handler recording(httplib::Server::Handler handler) {
    return
        [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
          {
            std::lock_guard lock(mutex_);
            seen_.push_back({req.method, req.path, req.get_header_value("Content-Type"), req.body,
                             req.has_header("Expect")});
          }
          handler(req, res);
        };
  }

  uint16_t wanted_port_;
  int port_ = 0;
  httplib::Server server;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// A bare TCP listener on 127.0.0.1. With no script it never accepts, so connections complete
// in the backlog and wait forever for an answer. With a script it accepts each connection,
// reads what arrives at first, writes the script's bytes and then closes (or, with hold, keeps
// the connection open and silent until the listener is destroyed).
class RawListener {
 public:
  explicit RawListener(uint16_t port = 0, std::string script = {}, bool hold = false,
                       bool accept_connections = false)
      : script_(std::move(script)), hold_(hold) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 64) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (accept_connections || !script_.empty()) thread_ = std::thread([this] { serve(); });
  }

  ~RawListener() { close_now(); }

  uint16_t port() const { return port_; }

  // Closes the listener and every held connection (waiting clients see a reset or an end).
  void close_now() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    for (int c : held_) close(c);
    held_.clear();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      char buf[65536];
      pollfd r{c, POLLIN, 0};
      if (poll(&r, 1, 2000) == 1) (void)!read(c, buf, sizeof buf);
      if (!script_.empty()) (void)!send(c, script_.data(), script_.size(), MSG_NOSIGNAL);
      if (hold_) {
        held_.push_back(c);
      } else {
        close(c);
      }
    }
  }

  std::string script_;
  bool hold_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<int> held_;
};

// A port on which nothing listens (bound once, then released).
inline uint16_t closed_port() {
  RawListener l;
  uint16_t p = l.port();
  l.close_now();
  return p;
}

// A socket listening on 127.0.0.1:9000, TallyPrime's fixed port; -1 when it cannot be had.
// System calls only, so a forked child may call it. `reuse_port`: a listener closed first leaves
// its ends in TIME_WAIT there, and the HTTP fakes that listen next take the port back only over
// ends made with SO_REUSEPORT.
inline int listen_on_tally_port(bool reuse_port = false) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (reuse_port) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(9000);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace tally_test
