// A loopback HTTP server for the backend request command tests: it records the raw bytes of
// every request and answers with the raw bytes a test scripts, malformed ones included.
#pragma once

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/dispatcher.hpp"
#include "lib/service_address.hpp"
#include "platform/app.hpp"

namespace apitest {

struct Reply {
  std::string bytes;  // written as they are
  bool hang = false;  // then keep the connection open, silent, until the server stops
  // Written after a pause of silence (a slow but live peer).
  std::chrono::milliseconds pause{0};
  std::string later;
  // Then vanish without a word, as a peer whose machine died: the connection is dropped with
  // no FIN or RST, so only the client's own probes can find out (see can_vanish).
  bool vanish = false;
};

// Dropping a connection silently (TCP repair mode) needs CAP_NET_ADMIN.
inline bool can_vanish() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  const bool ok = ::setsockopt(fd, IPPROTO_TCP, TCP_REPAIR, &on, sizeof on) == 0;
  ::close(fd);
  return ok;
}

// "HTTP/1.1 <status>" with the given header lines, Content-Length and body, then close.
inline Reply reply(int status, const std::string& body = "",
                   const std::vector<std::string>& lines = {}) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const auto& line : lines) head += line + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return {head + body};
}

class RawServer {
 public:
  // The handler sees each request's raw bytes and its number (from 0).
  using Handler = std::function<Reply(const std::string& request, size_t index)>;

  explicit RawServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t size = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~RawServer() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listener_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  size_t connections() const { return connections_; }

 private:
  bool wait_readable(int fd) const {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  // Reads one request: the head up to the empty line, then Content-Length bytes of body.
  std::string read_request(int fd) const {
    std::string data;
    size_t body_at = std::string::npos;
    size_t length = 0;
    char buffer[65536];
    while (body_at == std::string::npos || data.size() < body_at + length) {
      if (!wait_readable(fd)) return data;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return data;
      data.append(buffer, static_cast<size_t>(n));
      if (body_at == std::string::npos) {
        const size_t end = data.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        body_at = end + 4;
        std::string head = data.substr(0, body_at);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t at = head.find("\r\ncontent-length:");
        if (at != std::string::npos) length = std::stoul(head.substr(at + 17));
      }
    }
    return data;
  }

  static void send_all(int fd, const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }

  void run() {
    while (wait_readable(listener_)) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      std::string request = read_request(fd);
      size_t index;
      {
        std::lock_guard lock(mutex_);
        index = requests_.size();
        requests_.push_back(request);
      }
      Reply answer = handler_(request, index);
      send_all(fd, answer.bytes);
      if (answer.pause.count() > 0 || !answer.later.empty()) {
        std::this_thread::sleep_for(answer.pause);
        send_all(fd, answer.later);
      }
      if (answer.vanish) {
        // Everything written has reached the client; then the socket goes in repair mode,
        // where closing it sends nothing.
        int unacked = 1;
        for (int i = 0; i < 2000 && ::ioctl(fd, SIOCOUTQ, &unacked) == 0 && unacked > 0; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_REPAIR, &on, sizeof on);
        ::close(fd);
      } else if (answer.hang) {
        held_.push_back(fd);
      } else {
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
      }
    }
  }

  Handler handler_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
  std::thread thread_;
};

// A loopback port with nothing listening on it.
inline uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t size = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The head of a recorded request (up to the empty line) and its body.
inline std::pair<std::string, std::string> split(const std::string& request) {
  const size_t end = request.find("\r\n\r\n");
  if (end == std::string::npos) return {request, ""};
  return {request.substr(0, end + 2), request.substr(end + 4)};
}

struct Answer {
  bool ok;
  std::string payload;  // result JSON, or the rejection text
};

// Invokes a command through the dispatcher, as the page does, and waits for its answer.
// Through the dispatcher, for a program built for the given service address.
inline Answer invoke(const std::string& name, nlohmann::json args, std::string service) {
  auto done = std::make_shared<std::promise<Answer>>();
  auto answer = done->get_future();
  murva::platform::Invocation invocation{
      name, std::move(args), murva::platform::Responder([done](bool ok, std::string payload) {
        done->set_value({ok, std::move(payload)});
      })};
  auto app = murva::platform::AppHandle::headless({});
  app.manage(std::make_shared<murva::ServiceAddress>(murva::ServiceAddress{std::move(service)}));
  murva::dispatch_command(app, invocation);
  return answer.get();
}

}  // namespace apitest
