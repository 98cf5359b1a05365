// Hundreds of agent cycles, driven without the pause, against a service that fails in every
// way it can (error status, not JSON, slow, refusing, dropping the connection, broken command
// answers, answers over the limit, result posts dropped or refused) and a TallyPrime that is
// closed, hangs, answers garbage or more than the limit. Nothing may crash, memory must stay flat,
// TallyPrime sees every command at most once, and every command's result reaches the service once
// it answers again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_fakes.hpp"
#include "tally_fakes.hpp"
#include "worker/agent.hpp"
#include "worker/outbox.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MURVA_FAULT_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define MURVA_FAULT_ASAN 1
#endif
#ifdef MURVA_FAULT_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace murva::worker {
namespace {

using nlohmann::json;

[[maybe_unused]] const bool kPrivateNetwork = agent_fakes::enter_private_network();

size_t allocated_bytes() {
#ifdef MURVA_FAULT_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// TallyPrime on 127.0.0.1:9000 whose behaviour the test switches between cycles. Requests are
// answered one at a time, as the agent sends them.
class ChaosTally {
 public:
  enum class Mode { up, closed, hanging, garbage, oversize };

  ~ChaosTally() { stop(); }

  // Switches the behaviour; "closed" takes the port away, any other mode listens again.
  bool set(Mode mode) {
    mode_ = mode;
    if (mode == Mode::closed) {
      stop();
      return true;
    }
    return listening_ || listen_now();
  }

  int vouchers() const { return vouchers_; }
  // How often each command's XML reached TallyPrime, by the id it carries.
  std::map<std::string, int> seen() {
    std::lock_guard lock(seen_mutex_);
    return seen_;
  }

 private:
  bool listen_now() {
    fd_ = tally_test::listen_on_tally_port();
    if (fd_ < 0) return false;
    listening_ = true;
    stopping_ = false;
    thread_ = std::thread([this] { serve(); });
    return true;
  }

  void stop() {
    if (!listening_) return;
    stopping_ = true;
    thread_.join();
    close(fd_);
    fd_ = -1;
    listening_ = false;
  }

  // The request's head and as much of its body as Content-Length announces.
  static std::string read_request(int c) {
    std::string in;
    char buf[16384];
    size_t want = std::string::npos;
    while (in.size() < want) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 2000) != 1) break;
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      size_t head = in.find("\r\n\r\n");
      if (want == std::string::npos && head != std::string::npos) {
        size_t length = 0;
        size_t at = in.find("Content-Length: ");
        if (at != std::string::npos && at < head) length = std::stoul(in.substr(at + 16));
        want = head + 4 + length;
      }
    }
    return in;
  }

  static void send_all(int c, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = send(c, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;  // the agent gave up on an oversize answer
      sent += static_cast<size_t>(n);
    }
  }

  static std::string http_ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }

  void answer(int c) {
    std::string request = read_request(c);
    if (request.empty()) return;  // the reachability check only connects
    if (size_t at = request.find("import "); at != std::string::npos) {
      std::lock_guard lock(seen_mutex_);
      ++seen_[request.substr(at + 7, request.find('<', at) - at - 7)];
    }
    switch (mode_.load()) {
      case Mode::up:
        if (request.find("ListOfLoadedCompanies") != std::string::npos) {
          send_all(c, http_ok(agent_fakes::companies_reply(
                          agent_fakes::company_xml("Other Co", "g-1") +
                          agent_fakes::company_xml("Acme Traders", "g-7"))));
        } else {
          ++vouchers_;
          send_all(c, http_ok("<RESPONSE><CREATED>1</CREATED><ERRORS>0</ERRORS></RESPONSE>"));
        }
        break;
      case Mode::hanging:  // holds the request unanswered, then drops it
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        break;
      case Mode::garbage:
        send_all(c, std::string("\x00\xff\xfe garbage \r\n\r\n\x01\x02", 18));
        break;
      case Mode::oversize:
        send_all(c, http_ok(std::string(10 * 1024 * 1024 + 1, 'x')));
        break;
      case Mode::closed:
        break;
    }
  }

  void serve() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10) != 1) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      answer(c);
      close(c);
    }
  }

  std::atomic<Mode> mode_{Mode::up};
  std::atomic<int> vouchers_{0};
  std::mutex seen_mutex_;
  std::map<std::string, int> seen_;
  std::atomic<bool> stopping_{false};
  bool listening_ = false;
  int fd_ = -1;
  std::thread thread_;
};

enum class Service {
  ok,
  error500,
  not_json,
  slow,
  refused,
  dropped,
  next_500,
  next_junk,
  oversize
};

// The service's four endpoints, failing as the mode says. Commands are handed out only while
// it answers properly (ok and slow), two per cycle. The first post of most results fails as the
// command's number says (connection dropped after the head, 500, 503, or 409: taken, not to be
// posted again); every handed-out id, every result post and every result taken is counted.
struct ChaosService {
  std::mutex mutex;
  Service mode = Service::ok;
  int next_id = 0;
  int queued = 0;
  std::map<std::string, int> handed_out;
  std::map<std::string, int> posts;
  std::map<std::string, int> results;  // taken: answered 200 or 409
  std::map<std::string, int> conflicts;
  std::atomic<int> requests{0};

  void answer(const httplib::Request& req, httplib::Response& res) {
    ++requests;
    std::lock_guard lock(mutex);
    auto reply = [&](int status, const std::string& body) {
      res.status = status;
      if (status != 204) res.set_content(body, "application/json");
    };
    if (mode == Service::error500) return reply(500, R"({"detail":"down"})");
    if (mode == Service::not_json) return reply(200, "<html>maintenance</html>");
    if (mode == Service::oversize) {
      static const std::string kHuge(64 * 1024 * 1024 + 1, ' ');  // JSON white space
      return reply(200, kHuge);
    }
    if (mode == Service::slow) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (req.path == "/api/desktop/binding") {
      return reply(200,
                   R"({"bound":true,"company_id":7,"company_name":"Acme","company_guid":"g-7"})");
    }
    if (req.path == "/api/desktop/heartbeat") {
      return reply(200, R"({"bound":true,"dispatch":true,"fence_token":3})");
    }
    if (req.path == "/api/desktop/next-command") {
      if (mode == Service::next_500) return reply(500, "");
      if (mode == Service::next_junk) return reply(200, R"({"command_id":5,"xml":[]})");
      if (queued == 0) return reply(204, "");
      --queued;
      std::string id = "c-" + std::to_string(++next_id);
      ++handed_out[id];
      return reply(200,
                   agent_fakes::FakeService::command(id, "<ENVELOPE>import " + id + "</ENVELOPE>"));
    }
    const std::string prefix = "/api/desktop/command-result/";
    if (req.path.rfind(prefix, 0) == 0) {
      json body = json::parse(req.body, nullptr, false);
      // Exactly one of raw and error, as text.
      bool one = body.is_object() &&
                 (body.value("raw", json()).is_string() != body.value("error", json()).is_string());
      if (!one) return reply(400, "{}");
      const std::string id = req.path.substr(prefix.size());
      if (++posts[id] == 1) {
        switch (std::stoi(id.substr(2)) % 5) {
          case 0:  // the head, then the connection goes: no answer
            res.set_content_provider(100, "application/json",
                                     [](size_t, size_t, httplib::DataSink&) { return false; });
            return;
          case 1:
            return reply(500, "{}");
          case 2:
            return reply(503, "{}");
          case 3:
            ++conflicts[id];
            ++results[id];
            return reply(409, R"({"detail":"already has a result"})");
          default:
            break;
        }
      }
      ++results[id];
      return reply(200, "{}");
    }
    reply(404, "");
  }
};

TEST(AgentFault, FiveHundredCyclesOfFailuresCrashNothingLeakNothingLoseNoResult) {
  ChaosService service;
  agent_fakes::FakeHttp http(
      0, [&](const httplib::Request& req, httplib::Response& res) { service.answer(req, res); });
  ASSERT_TRUE(http.ok());
  tally_test::RawListener dropping(0, {}, false, true);  // accepts, reads, closes unanswered
  const std::string refused = "http://127.0.0.1:" + std::to_string(tally_test::closed_port());
  const std::string dropped = "http://127.0.0.1:" + std::to_string(dropping.port());
  ChaosTally tally;

  platform::AppHandle app = platform::AppHandle::headless({[](auto&, auto&) {}, [](int) {}});
  SessionState state;
  AgentLoopState loop;
  // The outbox's back-off runs on the test's clock: a cycle without its pause counts 1.5 s.
  std::chrono::steady_clock::time_point now{};
  loop.outbox = std::make_shared<ResultOutbox>(ResultOutbox::kMaxEntries, ResultOutbox::kMaxBytes,
                                               [&] { return now; });
  auto push = [&](const std::string& base, int token) {
    apply_session(
        state,
        json{{"token", "tok-" + std::to_string(token)}, {"api_base", base}, {"worker_id", "w-1"}}
            .dump());
  };

  constexpr Service kServices[] = {Service::ok,       Service::error500, Service::slow,
                                   Service::not_json, Service::refused,  Service::ok,
                                   Service::dropped,  Service::next_500, Service::next_junk};
  using Tally = ChaosTally::Mode;
  constexpr Tally kTallies[] = {Tally::up,      Tally::closed,  Tally::hanging, Tally::up,
                                Tally::garbage, Tally::up,      Tally::closed,  Tally::hanging,
                                Tally::up,      Tally::garbage, Tally::up};
  constexpr int kCycles = 500;
  size_t at_100 = 0;
  int thrown = 0;
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    // Nine service modes against eleven TallyPrime ones: every pair within 99 cycles. An
    // oversize reply costs its 10 MiB each time: one cycle in fifty, each service mode once.
    // An answer over the agent's limit, one cycle in fifty.
    Service mode = cycle % 50 == 10 ? Service::oversize : kServices[cycle % 9];
    ASSERT_TRUE(tally.set(cycle % 50 == 25 ? Tally::oversize : kTallies[cycle % 11]))
        << "port 9000 is taken";
    {
      std::lock_guard lock(service.mutex);
      service.mode = mode;
      service.queued = (mode == Service::ok || mode == Service::slow) ? 2 : 0;
    }
    // A new token now and then: the binding is asked for again, whatever the service does.
    const int token = cycle / 40;
    const std::string base = mode == Service::refused   ? refused
                             : mode == Service::dropped ? dropped
                                                        : http.base();
    push(base, token);
    now += std::chrono::milliseconds(1500);
    try {
      run_cycle(app, state, loop, base);
    } catch (...) {
      ++thrown;
    }
    http.clear();
    if (cycle == 100) at_100 = allocated_bytes();
  }
  const size_t at_500 = allocated_bytes();
  // The service answers again, with nothing queued: the results it has not taken arrive.
  {
    std::lock_guard lock(service.mutex);
    service.mode = Service::ok;
    service.queued = 0;
  }
  ASSERT_TRUE(tally.set(ChaosTally::Mode::up));
  push(http.base(), kCycles);
  // A dropped post ends its round, so each may cost a cycle; each round waits out the longest
  // back-off.
  for (int i = 0; i < 40 && !loop.outbox->empty(); ++i) {
    now += std::chrono::minutes(10);
    run_cycle(app, state, loop, http.base());
  }
  tally.set(ChaosTally::Mode::closed);
  EXPECT_TRUE(loop.outbox->empty());

  EXPECT_EQ(thrown, 0);
  // Flat: the test's own records grow by tens of kilobytes; a leak of a few kilobytes per
  // cycle (one reply, one request) would pass a megabyte over these 400 cycles.
  EXPECT_LT(at_500, at_100 + 1024 * 1024) << at_100 << " -> " << at_500;

  std::lock_guard lock(service.mutex);
  EXPECT_GT(service.handed_out.size(), 150u);
  const std::map<std::string, int> seen = tally.seen();
  size_t failed_first = 0;
  for (const auto& [id, times] : service.handed_out) {
    EXPECT_EQ(times, 1) << id;
    EXPECT_EQ(service.results.count(id) ? service.results.at(id) : 0, 1) << id;
    EXPECT_LE(seen.count(id) ? seen.at(id) : 0, 1) << "TallyPrime saw it again: " << id;
    if (service.conflicts.count(id)) {
      EXPECT_EQ(service.posts.at(id), 1) << "a result answered 409 was posted again: " << id;
    }
    if (service.posts.count(id) && service.posts.at(id) > 1) ++failed_first;
  }
  EXPECT_GT(failed_first, 50u);
  EXPECT_GT(service.conflicts.size(), 20u);
  for (const auto& [id, times] : service.results) {
    EXPECT_EQ(service.handed_out.count(id), 1u) << "result for a command never handed out: " << id;
  }
  EXPECT_GT(tally.vouchers(), 30);  // some ran against a TallyPrime that was up
}

// A faithful service for the restart: dispatch only while the heartbeat says TallyPrime
// answers, commands handed out in order, every result taken (and whether it was an error).
struct RestartService {
  std::mutex mutex;
  int queued = 0;
  int next_id = 0;
  std::map<std::string, int> handed_out;
  std::map<std::string, int> results;
  std::map<std::string, std::string> errors;
  std::function<void(const std::string& id)> on_result;

  void answer(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    auto reply = [&](int status, const std::string& body) {
      res.status = status;
      if (status != 204) res.set_content(body, "application/json");
    };
    if (req.path == "/api/desktop/binding") {
      return reply(200,
                   R"({"bound":true,"company_id":7,"company_name":"Acme","company_guid":"g-7"})");
    }
    if (req.path == "/api/desktop/heartbeat") {
      const bool online = json::parse(req.body).value("tally_online", false);
      return reply(200, online ? R"({"bound":true,"dispatch":true,"fence_token":3})"
                               : R"({"bound":true,"dispatch":false,"reason":"tally_offline"})");
    }
    if (req.path == "/api/desktop/next-command") {
      if (queued == 0) return reply(204, "");
      --queued;
      std::string id = "c-" + std::to_string(++next_id);
      ++handed_out[id];
      return reply(200,
                   agent_fakes::FakeService::command(id, "<ENVELOPE>import " + id + "</ENVELOPE>"));
    }
    const std::string prefix = "/api/desktop/command-result/";
    if (req.path.rfind(prefix, 0) == 0) {
      const std::string id = req.path.substr(prefix.size());
      ++results[id];
      json body = json::parse(req.body);
      if (body["error"].is_string()) errors[id] = body["error"].get<std::string>();
      if (on_result) on_result(id);
      return reply(200, "{}");
    }
    reply(404, "");
  }
};

// TallyPrime closes after the third of 40 queued commands and opens again a few cycles later.
// The command in flight when it closed is the only one reported failed; every other runs once
// in TallyPrime, and every result is taken once.
TEST(AgentFault, ATallyRestartFailsOnlyTheCommandInFlight) {
  RestartService service;
  service.queued = 40;
  agent_fakes::FakeHttp http(
      0, [&](const httplib::Request& req, httplib::Response& res) { service.answer(req, res); });
  ASSERT_TRUE(http.ok());
  ChaosTally tally;
  ASSERT_TRUE(tally.set(ChaosTally::Mode::up)) << "port 9000 is taken";
  // Closed from the service's side while the agent waits for the third result's answer.
  service.on_result = [&](const std::string& id) {
    if (id == "c-3") tally.set(ChaosTally::Mode::closed);
  };

  platform::AppHandle app = platform::AppHandle::headless({[](auto&, auto&) {}, [](int) {}});
  SessionState state;
  AgentLoopState loop;
  apply_session(state, R"({"token":"tok","worker_id":"w-1","api_base":")" + http.base() + "\"}");
  for (int cycle = 0; cycle < 4; ++cycle) run_cycle(app, state, loop, http.base());
  {
    std::lock_guard lock(service.mutex);
    service.on_result = nullptr;
    EXPECT_EQ(service.handed_out.size(), 4u) << "commands were fetched while TallyPrime was away";
  }
  ASSERT_TRUE(tally.set(ChaosTally::Mode::up));
  for (int cycle = 0; cycle < 6; ++cycle) run_cycle(app, state, loop, http.base());
  tally.set(ChaosTally::Mode::closed);

  std::lock_guard lock(service.mutex);
  EXPECT_EQ(service.queued, 0);
  ASSERT_EQ(service.handed_out.size(), 40u);
  const std::map<std::string, int> seen = tally.seen();
  for (const auto& [id, times] : service.handed_out) {
    EXPECT_EQ(times, 1) << id;
    EXPECT_EQ(service.results.count(id) ? service.results.at(id) : 0, 1) << id;
    if (id == "c-4") continue;
    EXPECT_EQ(seen.count(id) ? seen.at(id) : 0, 1) << id;
    EXPECT_EQ(service.errors.count(id), 0u) << id << ": " << service.errors[id];
  }
  ASSERT_EQ(service.errors.size(), 1u);
  EXPECT_EQ(service.errors.at("c-4"),
            "Tally is not reachable on port 9000. Is Tally Prime running?");
  EXPECT_EQ(seen.count("c-4"), 0u);
  EXPECT_EQ(tally.vouchers(), 39);
}

}  // namespace
}  // namespace murva::worker
