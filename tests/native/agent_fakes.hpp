// Loopback fakes of the service and of TallyPrime for the agent's tests and benchmark. Each
// records every request it gets; answers are scripted.
#pragma once

#include <httplib.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include "server_start.hpp"

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace agent_fakes {

// The agent always talks to TallyPrime on port 9000. A network namespace of the process's own
// (with its loopback up) keeps that port apart from every other program; false when the
// system does not allow it, and then the tests' resource lock is what keeps them apart.
inline bool enter_private_network() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (up) {
    ifr.ifr_flags |= IFF_UP;
    up = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  close(fd);
  return up;
}

struct Recorded {
  std::string method;
  std::string target;  // as sent: path and query, still percent-encoded
  std::string path;    // decoded by the server
  std::string authorization;
  std::string content_type;
  std::string body;
};

class FakeHttp {
 public:
  using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Serves on 127.0.0.1 at the port (0: any free one); ok() tells whether it could bind.
  FakeHttp(int port, Answer answer) : answer_(std::move(answer)) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      log_.push_back({req.method, req.target, req.path, req.get_header_value("Authorization"),
                      req.get_header_value("Content-Type"), req.body});
      answer_(req, res);
    };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    if (port == 0) {
      port_ = server_.bind_to_any_port("127.0.0.1");
    } else if (server_.bind_to_port("127.0.0.1", port)) {
      port_ = port;
    }
    if (port_ <= 0) return;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    if (!test_servers::wait_until_running(server_)) port_ = 0;
  }
  ~FakeHttp() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  FakeHttp(const FakeHttp&) = delete;
  FakeHttp& operator=(const FakeHttp&) = delete;

  bool ok() const { return port_ > 0; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Runs f while no request is being answered (to change the script between requests).
  template <class F>
  auto with(F f) {
    std::lock_guard lock(mutex_);
    return f();
  }
  std::vector<Recorded> log() {
    return with([&] { return log_; });
  }
  void clear() {
    with([&] { log_.clear(); });
  }
  // Requests whose decoded path starts with the prefix.
  std::vector<Recorded> requests(const std::string& path_prefix) {
    std::vector<Recorded> found;
    for (Recorded& r : log()) {
      if (r.path.rfind(path_prefix, 0) == 0) found.push_back(std::move(r));
    }
    return found;
  }

 private:
  httplib::Server server_;
  Answer answer_;
  std::mutex mutex_;
  std::vector<Recorded> log_;
  int port_ = -1;
  std::thread thread_;
};

// Answers of the service's four desktop endpoints.
struct ServiceScript {
  int binding_status = 200;
  std::string binding = R"({"bound":false})";
  int heartbeat_status = 200;
  std::string heartbeat = R"({"bound":true,"dispatch":false})";
  std::deque<std::string> commands;  // next-command answers in turn; none left: 204
  int next_command_status = 200;
  int result_status = 200;
  std::deque<int> result_statuses;  // result-post answers in turn; none left: result_status
  std::string result_location;      // sent with a 3xx result answer
  std::function<void(const std::string& path)> on_request;  // runs inside each answer
};

// Bases are built in order: the script exists before the server thread can read it.
struct ServiceScriptHolder {
  ServiceScript script;  // change it inside with()
};

class FakeService : public ServiceScriptHolder, public FakeHttp {
 public:
  FakeService()
      : FakeHttp(
            0, [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); }) {}

  static std::string command(const std::string& id, const std::string& xml) {
    return R"({"command_id":")" + id + R"(","xml":")" + xml + R"("})";
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    if (script.on_request) script.on_request(req.path);
    auto reply = [&](int status, const std::string& body) {
      res.status = status;
      if (status != 204) res.set_content(body, "application/json");
    };
    if (req.path == "/api/desktop/binding") {
      reply(script.binding_status, script.binding);
    } else if (req.path == "/api/desktop/heartbeat") {
      reply(script.heartbeat_status, script.heartbeat);
    } else if (req.path == "/api/desktop/next-command") {
      if (script.commands.empty()) {
        reply(204, "");
      } else {
        reply(script.next_command_status, script.commands.front());
        script.commands.pop_front();
      }
    } else if (req.path.rfind("/api/desktop/command-result/", 0) == 0) {
      int status = script.result_status;
      if (!script.result_statuses.empty()) {
        status = script.result_statuses.front();
        script.result_statuses.pop_front();
      }
      if (status >= 300 && status < 400) res.set_header("Location", script.result_location);
      reply(status, "{}");
    } else {
      reply(404, "");
    }
  }
};

struct TallyScript {
  std::string reply;
  std::function<void()> on_request;  // runs inside each answer; set it inside with()
};

// TallyPrime on 127.0.0.1:9000, answering every POST with the same text.
class FakeTally : public TallyScript, public FakeHttp {
 public:
  explicit FakeTally(std::string text)
      : TallyScript{std::move(text), nullptr},
        FakeHttp(9000, [this](const httplib::Request&, httplib::Response& res) {
          res.set_content(reply, "text/xml");
          if (on_request) on_request();
        }) {}
};

inline std::string company_xml(const std::string& name, const std::string& guid) {
  return "<COMPANY NAME=\"" + name + "\"><GUID>" + guid + "</GUID></COMPANY>";
}

inline std::string companies_reply(const std::string& companies) {
  return "<ENVELOPE><BODY><DATA><COLLECTION>" + companies +
         "</COLLECTION></DATA></BODY></ENVELOPE>";
}

}  // namespace agent_fakes
