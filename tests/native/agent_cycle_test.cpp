// Agent cycles driven one at a time (without the pause) against a loopback fake service and a
// fake TallyPrime on port 9000.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_fakes.hpp"
#include "platform/process_end.hpp"
#include "tally_fakes.hpp"
#include "worker/agent.hpp"
#include "worker/tally_client.hpp"
#include "worker/tally_port.hpp"

namespace murva::worker {
namespace {

using agent_fakes::FakeService;
using agent_fakes::FakeTally;
using agent_fakes::Recorded;
using nlohmann::json;

[[maybe_unused]] const bool kPrivateNetwork = agent_fakes::enter_private_network();

constexpr const char* kOk = R"({"kind":"ok","msg":null})";
constexpr const char* kUsable =
    R"({"bound":true,"company_id":7,"company_name":"Acme","company_guid":"g-7"})";
constexpr const char* kBinding = "/api/desktop/binding";
constexpr const char* kHeartbeat = "/api/desktop/heartbeat";
constexpr const char* kNext = "/api/desktop/next-command";
constexpr const char* kResult = "/api/desktop/command-result/";

class Cycle : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.ok()); }

  void push(const std::string& text) { apply_session(state, text); }
  void sign_in(const std::string& token = "tok-1") {
    push(json{{"token", token}, {"api_base", service.base()}, {"worker_id", "w-1"}}.dump());
  }
  void script(const char* binding, const char* heartbeat) {
    service.with([&] {
      service.script.binding = binding;
      service.script.heartbeat = heartbeat;
    });
  }
  void cycle() { run_cycle(app, state, loop, service.base()); }
  size_t count(const char* path) { return service.requests(path).size(); }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const Recorded& r : service.log()) {
      out.push_back(r.path.rfind(kResult, 0) == 0 ? kResult : r.path);
    }
    return out;
  }

  FakeService service;
  std::shared_ptr<std::vector<std::string>> events = std::make_shared<std::vector<std::string>>();
  platform::AppHandle app = platform::AppHandle::headless(
      {[events = events](const std::string& name, const std::string& payload) {
         if (name == "murva://presence") events->push_back(payload);
       },
       [](int) {}});
  SessionState state;
  AgentLoopState loop;
};

TEST_F(Cycle, SignedOutSendsOkEveryCycleAndNothingToTheService) {
  for (int i = 0; i < 3; ++i) cycle();
  EXPECT_EQ(*events, std::vector<std::string>(3, kOk));
  EXPECT_TRUE(service.log().empty());
}

TEST_F(Cycle, EveryKindOfMissingTokenSignsOutAndDropsTheBinding) {
  script(kUsable, R"({"bound":true,"dispatch":false})");
  const std::string base = service.base();
  for (std::string out : {R"({"token":null})", R"({"token":""})", R"({"token":5})", "{}", "[1]"}) {
    sign_in();
    cycle();
    size_t bindings = count(kBinding);
    push(out);
    events->clear();
    cycle();
    EXPECT_EQ(*events, std::vector<std::string>{kOk}) << out;
    sign_in();  // the same token again: the binding is asked for anew
    cycle();
    EXPECT_EQ(count(kBinding), bindings + 1) << out;
  }
}

TEST_F(Cycle, IncompleteSessionWaitsAndPushesKeepEarlierValues) {
  script(R"({"bound":false})", "{}");
  push(R"({"token":"t","api_base":"","worker_id":""})");
  cycle();
  push(R"({"token":"t","api_base":"","worker_id":"w-1"})");
  cycle();
  EXPECT_TRUE(service.log().empty());
  EXPECT_TRUE(events->empty());

  push(json{{"token", "t"}, {"api_base", service.base()}, {"worker_id", ""}}.dump());
  cycle();
  ASSERT_EQ(count(kBinding), 1u);  // the worker id pushed earlier was kept

  push(R"({"token":"t","api_base":"","worker_id":"w-1"})");  // empty address: the old one stays
  cycle();
  push("not json {");  // changes nothing, not even the token
  cycle();
  push(R"({"token":"t2"})");
  cycle();
  std::vector<Recorded> asked = service.requests(kBinding);
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[2].authorization, "Bearer t");
  EXPECT_EQ(asked[3].authorization, "Bearer t2");
  EXPECT_TRUE(events->empty());  // no binding yet: no heartbeat, no event
}

// The bearer goes to the service alone: an address of another origin, compared as the page's
// request commands compare them, is waited out like a missing one, also once bound.
TEST_F(Cycle, AnAddressOffTheServiceGetsNothingAndTheSessionWaits) {
  script(kUsable, R"({"bound":true,"dispatch":false})");
  FakeService foreign;
  ASSERT_TRUE(foreign.ok());
  const std::string port = service.base().substr(service.base().rfind(':') + 1);
  const std::vector<std::string> refused = {
      foreign.base(),                // another port
      "http://localhost:" + port,    // another host name for the same machine
      "https://127.0.0.1:" + port,   // another scheme
      "http://127.0.0.2:" + port,    // another loopback address
      "ftp://127.0.0.1:" + port,     // no http at all
      "127.0.0.1:" + port,           // no scheme
      "//127.0.0.1:" + port + "/x",  // relative
      "http://127.0.0.1:" + port + "\\x@" + foreign.base().substr(7),
  };
  for (const std::string& base : refused) {
    push(json{{"token", "t"}, {"api_base", base}, {"worker_id", "w-1"}}.dump());
    cycle();
    cycle();
    EXPECT_TRUE(service.log().empty()) << base;
    EXPECT_TRUE(foreign.log().empty()) << base;
    EXPECT_TRUE(events->empty()) << base;
  }

  // The same origin spelled otherwise is the service.
  push(json{{"token", "t"}, {"api_base", "HTTP://127.0.0.1:" + port + "/"}, {"worker_id", "w-1"}}
           .dump());
  cycle();
  EXPECT_EQ(paths(), (std::vector<std::string>{kBinding, kHeartbeat}));

  // Bound, then pointed elsewhere with the same token: nothing goes out until the service's
  // address is back, and the binding learnt before is still used.
  push(json{{"token", "t"}, {"api_base", foreign.base()}, {"worker_id", "w-1"}}.dump());
  events->clear();
  cycle();
  cycle();
  EXPECT_TRUE(foreign.log().empty());
  EXPECT_TRUE(events->empty());
  sign_in("t");
  cycle();
  EXPECT_EQ(paths(), (std::vector<std::string>{kBinding, kHeartbeat, kHeartbeat}));
}

TEST_F(Cycle, UsableBindingIsAskedForOnceUntilTheTokenChanges) {
  script(kUsable, R"({"bound":true,"dispatch":false})");
  sign_in("tok-1");
  for (int i = 0; i < 3; ++i) cycle();
  sign_in("tok-1");  // the page pushes the same token again
  cycle();
  EXPECT_EQ(count(kBinding), 1u);
  EXPECT_EQ(count(kHeartbeat), 4u);
  sign_in("tok-2");
  cycle();
  cycle();
  EXPECT_EQ(count(kBinding), 2u);
  EXPECT_EQ(service.requests(kBinding)[1].authorization, "Bearer tok-2");
  EXPECT_EQ(paths(), (std::vector<std::string>{kBinding, kHeartbeat, kHeartbeat, kHeartbeat,
                                               kHeartbeat, kBinding, kHeartbeat, kHeartbeat}));
}

TEST_F(Cycle, UnusableBindingServesHeartbeatsAndIsAskedForEveryCycle) {
  for (const char* binding : {R"({"bound":true,"company_id":7,"company_name":"Acme"})",
                              R"({"bound":true,"company_id":7,"company_name":"Acme",)"
                              R"("company_guid":""})",
                              R"({"bound":true,"company_id":7,"company_name":"Acme",)"
                              R"("company_guid":"a:b"})",
                              R"({"bound":true,"company_id":7,"company_name":" \u3000",)"
                              R"("company_guid":"g"})"}) {
    service.clear();
    loop = {};
    script(binding, R"({"bound":true})");
    sign_in();
    cycle();
    cycle();
    EXPECT_EQ(paths(), (std::vector<std::string>{kBinding, kHeartbeat, kBinding, kHeartbeat}))
        << binding;
    EXPECT_EQ(json::parse(service.requests(kHeartbeat)[1].body)["company_id"], 7) << binding;
  }
  script(kUsable, R"({"bound":true})");
  cycle();
  cycle();
  EXPECT_EQ(count(kBinding), 3u);
}

TEST_F(Cycle, UnusableAnswersKeepTheEarlierBinding) {
  script(R"({"bound":true,"company_id":7,"company_name":"Acme"})",
         R"({"bound":true,"dispatch":false,"reason":"another_device"})");
  sign_in();
  cycle();
  for (const char* binding : {R"({"bound":true,"company_name":"Beta","company_guid":"g"})",
                              R"({"bound":true,"company_id":8,"company_guid":"g"})",
                              R"({"bound":false,"company_id":8,"company_name":"Beta"})", "oops"}) {
    script(binding, R"({"bound":true,"dispatch":false,"reason":"another_device"})");
    cycle();
    EXPECT_EQ(json::parse(service.requests(kHeartbeat).back().body)["company_id"], 7) << binding;
    EXPECT_EQ(events->back(), R"({"kind":"warn","msg":"Acme is being served on another device."})");
  }
  service.with([&] { service.script.binding_status = 500; });
  cycle();
  EXPECT_EQ(json::parse(service.requests(kHeartbeat).back().body)["company_id"], 7);
  service.with([&] {
    service.script.binding_status = 200;
    service.script.binding = R"({"bound":true,"company_id":8,"company_name":"Beta"})";
  });
  cycle();
  EXPECT_EQ(json::parse(service.requests(kHeartbeat).back().body)["company_id"], 8);
  EXPECT_EQ(count(kBinding), 7u);  // never usable (no GUID): asked for in every cycle
}

TEST_F(Cycle, HeartbeatReportsWhatTallyHasOpen) {
  script(R"({"bound":true,"company_id":7,"company_name":"Acme","company_guid":"G-2"})",
         R"({"bound":true,"dispatch":false,"reason":"wrong_company"})");
  sign_in();
  cycle();  // TallyPrime closed
  {
    FakeTally tally(agent_fakes::companies_reply(""));
    ASSERT_TRUE(tally.ok());
    cycle();
  }
  {
    FakeTally tally(agent_fakes::companies_reply(agent_fakes::company_xml("Zeta", "g-1") +
                                                 agent_fakes::company_xml("Acme Ltd", "g-2")));
    ASSERT_TRUE(tally.ok());
    cycle();
    ASSERT_EQ(tally.log().size(), 1u);
    EXPECT_NE(tally.log()[0].body.find("ListOfLoadedCompanies"), std::string::npos);
  }
  std::vector<Recorded> beats = service.requests(kHeartbeat);
  ASSERT_EQ(beats.size(), 3u);
  EXPECT_EQ(beats[0].body, R"({"company_id":7,"open_gstin":null,"open_guid":null,"open_name":null,)"
                           R"("tally_online":false,"worker_id":"w-1"})");
  EXPECT_EQ(beats[1].body, R"({"company_id":7,"open_gstin":null,"open_guid":null,"open_name":null,)"
                           R"("tally_online":true,"worker_id":"w-1"})");
  EXPECT_EQ(beats[2].body,
            R"({"company_id":7,"open_gstin":null,"open_guid":"g-2","open_name":"Acme Ltd",)"
            R"("tally_online":true,"worker_id":"w-1"})");
  const std::string without_open =
      "{\"kind\":\"err\",\"msg\":\"Wrong company open in Tally \u2014 open \u201CAcme\u201D to "
      "sync.\"}";
  const std::string with_open =
      "{\"kind\":\"err\",\"msg\":\"Wrong company open in Tally (\u201CAcme Ltd\u201D) \u2014 "
      "open \u201CAcme\u201D to sync.\"}";
  EXPECT_EQ(*events, (std::vector<std::string>{without_open, without_open, with_open}));
}

TEST_F(Cycle, FailedHeartbeatEndsTheCycleWithoutAnEvent) {
  script(kUsable, R"({"bound":true,"dispatch":true,"fence_token":1})");
  service.with([&] { service.script.commands.push_back(FakeService::command("c-1", "")); });
  sign_in();
  service.with([&] { service.script.heartbeat_status = 503; });
  cycle();
  service.with([&] {
    service.script.heartbeat_status = 200;
    service.script.heartbeat = "{bound";
  });
  cycle();
  EXPECT_TRUE(events->empty());
  EXPECT_EQ(count(kNext), 0u);
  EXPECT_EQ(count(kHeartbeat), 2u);
}

TEST_F(Cycle, CommandsRunOnlyWithDispatchTrueAndAnInt64FenceToken) {
  FakeTally tally("<R/>");
  ASSERT_TRUE(tally.ok());
  sign_in();
  for (const char* beat :
       {R"({"bound":true,"dispatch":true})", R"({"bound":true,"dispatch":true,"fence_token":1.5})",
        R"({"bound":true,"dispatch":true,"fence_token":5.0})",
        R"({"bound":true,"dispatch":true,"fence_token":"5"})",
        R"({"bound":true,"dispatch":true,"fence_token":9223372036854775808})",
        R"({"bound":true,"dispatch":"true","fence_token":5})",
        R"({"bound":true,"dispatch":1,"fence_token":5})",
        R"({"bound":true,"dispatch":false,"fence_token":5})",
        R"({"bound":true,"fence_token":5})"}) {
    script(kUsable, beat);
    cycle();
    EXPECT_EQ(count(kNext), 0u) << beat;
  }
  script(kUsable, R"({"bound":false,"dispatch":true,"fence_token":-9223372036854775808})");
  cycle();
  std::vector<Recorded> next = service.requests(kNext);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].target,
            "/api/desktop/next-command?worker_id=w-1&fence_token=-9223372036854775808"
            "&company_id=7");
}

TEST_F(Cycle, TwentyCommandsPerCycleAndTheRestAfterAFreshHeartbeat) {
  FakeTally tally("<R/>");
  ASSERT_TRUE(tally.ok());
  script(kUsable, R"({"bound":true,"dispatch":true,"fence_token":9})");
  service.with([&] {
    for (int i = 0; i < 25; ++i) {
      service.script.commands.push_back(FakeService::command("c-" + std::to_string(i), "<Q/>"));
    }
  });
  sign_in();
  cycle();
  EXPECT_EQ(count(kNext), 20u);
  EXPECT_EQ(count(kResult), 20u);
  EXPECT_EQ(tally.log().size(), 21u);  // the probe and twenty commands
  service.clear();
  cycle();
  std::vector<std::string> second = paths();
  std::vector<std::string> expected = {kHeartbeat};
  for (int i = 0; i < 5; ++i) {
    expected.push_back(kNext);
    expected.push_back(kResult);
  }
  expected.push_back(kNext);  // answered 204
  EXPECT_EQ(second, expected);
  EXPECT_EQ(service.requests(kResult).back().target, "/api/desktop/command-result/c-24");
}

TEST_F(Cycle, ACommandIsInsideTheExitGateFromFetchToResultOnly) {
  auto gate = std::make_shared<platform::ExitGate>();
  app.manage(gate);
  FakeTally tally("<R/>");
  ASSERT_TRUE(tally.ok());
  // Runs on the fakes' threads while the agent waits for their answer.
  std::vector<std::string> seen;
  auto note = [&](const std::string& what) {
    bool inside = !gate->wait_idle_until(std::chrono::steady_clock::now());
    seen.push_back(what + (inside ? " inside" : " outside"));
  };
  tally.with([&] { tally.on_request = [&] { note("tally"); }; });
  service.with([&] {
    service.script.on_request = note;
    service.script.binding = kUsable;
    service.script.heartbeat = R"({"bound":true,"dispatch":true,"fence_token":9})";
    service.script.commands.push_back(FakeService::command("c-1", "<Q/>"));
  });
  sign_in();
  cycle();
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                "/api/desktop/binding outside", "tally outside", "/api/desktop/heartbeat outside",
                "/api/desktop/next-command inside", "tally inside",
                "/api/desktop/command-result/c-1 inside", "/api/desktop/next-command inside"}));
  EXPECT_TRUE(gate->wait_idle_until(std::chrono::steady_clock::now()));

  // Once the process is ending no command is fetched, while the cycle still reports in.
  seen.clear();
  service.with([&] { service.script.commands.push_back(FakeService::command("c-2", "<Q/>")); });
  gate->close();
  cycle();
  EXPECT_EQ(seen, (std::vector<std::string>{"tally outside", "/api/desktop/heartbeat outside"}));
  gate->open();
  cycle();
  tally.with([&] { tally.on_request = nullptr; });
  service.with([&] { service.script.on_request = nullptr; });
  EXPECT_EQ(service.requests(kResult).back().target, "/api/desktop/command-result/c-2");
}

TEST_F(Cycle, AResultTheServiceDidNotTakeIsPostedAgainAfterTheNextHeartbeat) {
  FakeTally tally("<R/>");
  ASSERT_TRUE(tally.ok());
  script(kUsable, R"({"bound":true,"dispatch":true,"fence_token":9})");
  service.with([&] {
    for (const char* id : {"c-1", "c-2", "c-3"}) {
      service.script.commands.push_back(FakeService::command(id, std::string("<Q>") + id + "</Q>"));
    }
    // A redirect is no delivery: not followed, the result stays kept.
    service.script.result_statuses = {503, 302, 409};
    service.script.result_location = "/api/desktop/binding";
  });
  sign_in("tok-1");
  cycle();
  std::vector<Recorded> first = service.requests(kResult);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(count(kBinding), 1u);
  EXPECT_EQ(tally.log().size(), 4u);  // the probe and three commands

  // Another account now: the kept results still go before any new command, each with the
  // token of the cycle that ran it, never with the new account's.
  service.clear();
  service.with([&] {
    service.script.commands.push_back(FakeService::command("c-4", "<Q/>"));
    service.script.result_statuses = {429};  // c-1 once more; c-2 then goes through
  });
  sign_in("tok-2");
  cycle();
  EXPECT_EQ(paths(), (std::vector<std::string>{kBinding, kHeartbeat, kResult, kResult, kNext,
                                               kResult, kNext}));
  std::vector<Recorded> again = service.requests(kResult);
  EXPECT_EQ(again[0].target, first[0].target);
  EXPECT_EQ(again[0].body, first[0].body);
  EXPECT_EQ(again[1].target, first[1].target);
  EXPECT_EQ(again[1].body, first[1].body);
  EXPECT_EQ(again[0].authorization, "Bearer tok-1");
  EXPECT_EQ(again[1].authorization, "Bearer tok-1");
  EXPECT_EQ(again[2].target, "/api/desktop/command-result/c-4");
  EXPECT_EQ(again[2].authorization, "Bearer tok-2");

  // c-1 alone is left; c-3 (409) is never posted again, and no command ran twice.
  service.clear();
  cycle();
  std::vector<Recorded> last = service.requests(kResult);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].target, first[0].target);
  EXPECT_EQ(last[0].body, first[0].body);
  EXPECT_EQ(last[0].authorization, "Bearer tok-1");
  EXPECT_EQ(tally.log().size(), 7u);  // three probes and four commands
  EXPECT_TRUE(loop.outbox->empty());
}

// The first account's token is no longer taken (it signed out): its kept result is dropped with
// one line, and not offered under the account signed in now.
TEST_F(Cycle, AKeptResultRefusedItsTokenIsDroppedWithALine) {
  FakeTally tally("<R/>");
  ASSERT_TRUE(tally.ok());
  script(kUsable, R"({"bound":true,"dispatch":true,"fence_token":9})");
  service.with([&] {
    service.script.commands.push_back(FakeService::command("c-1", "<Q/>"));
    service.script.result_statuses = {500, 401};
  });
  sign_in("tok-1");
  cycle();
  ASSERT_EQ(loop.outbox->size(), 1u);
  service.clear();
  sign_in("tok-2");
  ::testing::internal::CaptureStderr();
  cycle();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "murva: agent: the result of command c-1 is dropped after the service refused the "
            "token it was run with (status 401)\n");
  std::vector<Recorded> posted = service.requests(kResult);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].authorization, "Bearer tok-1");
  EXPECT_TRUE(loop.outbox->empty());
  service.clear();
  cycle();
  EXPECT_EQ(count(kResult), 0u);
}

// TallyPrime on port 9000 that breaks every exchange as its mode says, after reading the
// request (the probe's connection, which sends nothing, is closed at once).
class BreakingTally {
 public:
  enum class Mode { reset, cut_short, status_500 };

  explicit BreakingTally(Mode mode) : mode_(mode) {
    fd_ = tally_test::listen_on_tally_port(/*reuse_port=*/true);
    if (fd_ < 0) return;
    thread_ = std::thread([this] { serve(); });
  }
  ~BreakingTally() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10) != 1) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      char buf[65536];
      pollfd r{c, POLLIN, 0};
      ssize_t n = poll(&r, 1, 2000) == 1 ? read(c, buf, sizeof buf) : 0;
      if (n > 0) {
        ++requests_;
        answer(c);
      }
      close(c);
    }
  }
  void answer(int c) {
    std::string bytes;
    switch (mode_) {
      case Mode::reset: {
        linger hard{1, 0};  // closing now sends a reset
        setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        return;
      }
      case Mode::cut_short:
        bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<ENVELOPE>";
        break;
      case Mode::status_500:
        bytes = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
        break;
    }
    (void)!send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  Mode mode_;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A TallyPrime that stops answering ends the command step at the command it was given: that
// one is reported, the rest stay queued for a cycle whose probe finds TallyPrime again. One
// that answers, even with an error status, does not.
TEST_F(Cycle, TheCommandStepEndsWhenTallyStopsAnswering) {
  using Mode = BreakingTally::Mode;
  struct Case {
    const char* name;
    std::optional<Mode> mode;  // none: nothing listens (refused)
    std::string error_start;
    size_t run_in_cycle;
  };
  const Case cases[] = {
      {"refused", std::nullopt, "Tally is not reachable on port 9000. Is Tally Prime running?", 1},
      {"reset after the request", Mode::reset, "HTTP call to Tally failed: ", 1},
      {"reply cut short", Mode::cut_short, "read Tally response: ", 1},
      {"an error status", Mode::status_500,
       "HTTP call to Tally failed: http://localhost:9000/: status code 500", 3},
  };
  script(kUsable, R"({"bound":true,"dispatch":true,"fence_token":9})");
  sign_in();
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.clear();
    // New ids each round: an id run before would not go to TallyPrime again.
    ++round;
    service.with([&] {
      for (const char* id : {"c-1", "c-2", "c-3"}) {
        service.script.commands.push_back(FakeService::command(std::to_string(round) + id, "<Q/>"));
      }
    });
    {
      std::optional<BreakingTally> tally;
      if (c.mode) {
        tally.emplace(*c.mode);
        ASSERT_TRUE(tally->ok()) << "port 9000 is taken";
      }
      cycle();
    }
    std::vector<Recorded> posted = service.requests(kResult);
    ASSERT_EQ(posted.size(), c.run_in_cycle);
    EXPECT_EQ(count(kNext), c.run_in_cycle == 1 ? 1u : 4u);
    for (const Recorded& r : posted) {
      json body = json::parse(r.body);
      EXPECT_TRUE(body["raw"].is_null());
      EXPECT_EQ(body["error"].get<std::string>().rfind(c.error_start, 0), 0u) << body["error"];
    }
    // TallyPrime is back: the next cycle runs what was left.
    FakeTally up("<R/>");
    ASSERT_TRUE(up.ok());
    service.clear();
    cycle();
    EXPECT_EQ(count(kResult), 3 - c.run_in_cycle);
    EXPECT_EQ(up.log().size(), 1 + 3 - c.run_in_cycle);  // the probe and the rest
  }
}

// An answer over the agent's limit fails the request it answers, with one line on standard
// error; the next cycle starts over as after any other failure.
TEST_F(Cycle, AnOversizeAnswerFailsOneCycleAndTheNextRuns) {
  FakeTally tally(agent_fakes::companies_reply(agent_fakes::company_xml("Acme", "g-7")));
  ASSERT_TRUE(tally.ok());
  const std::string oversize = "{\"pad\":\"" + std::string(64 * 1024 * 1024, ' ') + "\"}";
  const char* beat = R"({"bound":true,"dispatch":true,"fence_token":9})";
  struct Case {
    std::string path;
    std::vector<std::string> sent;  // in the failing cycle
  };
  const std::vector<Case> cases = {
      {kBinding, {kBinding}},
      {kHeartbeat, {kBinding, kHeartbeat}},
      {kNext, {kBinding, kHeartbeat, kNext}},
  };
  sign_in();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    loop = {};
    service.clear();
    events->clear();
    service.with([&] {
      service.script.binding = c.path == kBinding ? oversize : kUsable;
      service.script.heartbeat = c.path == kHeartbeat ? oversize : beat;
      service.script.commands = {c.path == kNext ? oversize : FakeService::command("c-1", "<Q/>"),
                                 FakeService::command("c-2", "<Q/>")};
    });
    ::testing::internal::CaptureStderr();
    cycle();
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(paths(), c.sent);
    const size_t beats = c.path == kNext ? 1u : 0u;  // presence follows a heartbeat only
    EXPECT_EQ(events->size(), beats);
    EXPECT_EQ(logged, "murva: agent: " + service.base() + c.path +
                          (c.path == kNext ? "?worker_id=w-1&fence_token=9&company_id=7" : "") +
                          ": the answer is larger than 64 MiB; dropped, the next cycle starts "
                          "over\n");

    service.clear();
    script(kUsable, beat);
    cycle();
    EXPECT_EQ(events->size(), beats + 1);
    EXPECT_EQ(count(kResult), c.path == kNext ? 1u : 2u);
  }
}

// A listener of another user (uid 65534, in a child) on 127.0.0.1:9000, before TallyPrime
// starts: nothing is sent to it, neither the probe nor a queued command's XML, and the page's
// commands say whose it is. Once it is gone and the user's own TallyPrime listens, the
// commands still queued reach that one.
TEST_F(Cycle, AListenerOfAnotherUserOnTallysPortGetsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  int ready[2];
  int seen[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(seen, O_CLOEXEC | O_NONBLOCK), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here: the parent's threads do not exist in the child.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(1);
    const int fd = tally_test::listen_on_tally_port();
    if (fd < 0) _exit(2);
    (void)!write(ready[1], "r", 1);
    alarm(120);  // bounded, whatever becomes of the parent
    for (;;) {
      int c = accept(fd, nullptr, nullptr);
      if (c >= 0) {
        (void)!write(seen[1], "c", 1);
        close(c);
      }
    }
  }
  close(ready[1]);
  close(seen[1]);
  char byte = 0;
  pollfd p{ready[0], POLLIN, 0};
  const bool listening = poll(&p, 1, 10000) == 1 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  auto end_child = [&] {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  };
  if (!listening) {
    end_child();
    close(seen[0]);
    FAIL() << "the other user's listener did not start (port 9000 taken?)";
  }

  script(kUsable, R"({"bound":true,"dispatch":true,"fence_token":9})");
  service.with([&] {
    for (const char* id : {"c-1", "c-2", "c-3"}) {
      service.script.commands.push_back(FakeService::command(id, "<Q>" + std::string(id) + "</Q>"));
    }
  });
  sign_in();
  cycle();
  EXPECT_FALSE(tally_port_open(9000));
  Result<std::string> page = post_to_tally("<Q/>", 9000, 5);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), "TallyPrime on port 9000 belongs to another user");
  end_child();
  EXPECT_EQ(read(seen[0], &byte, 1), 0) << "the other user's listener got a connection";
  close(seen[0]);

  std::vector<Recorded> beats = service.requests(kHeartbeat);
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_FALSE(json::parse(beats[0].body)["tally_online"].get<bool>());
  std::vector<Recorded> posted = service.requests(kResult);
  ASSERT_EQ(posted.size(), 1u);  // the step ended there
  EXPECT_EQ(posted[0].body,
            R"({"company_id":7,"error":"Tally is not reachable on port 9000. Is Tally Prime )"
            R"(running?","fence_token":9,"raw":null})");

  FakeTally own("<R/>");
  ASSERT_TRUE(own.ok());
  service.clear();
  cycle();
  std::vector<Recorded> reached = own.log();
  ASSERT_EQ(reached.size(), 3u);  // the probe, c-2 and c-3
  EXPECT_EQ(reached[1].body, "<Q>c-2</Q>");
  EXPECT_EQ(reached[2].body, "<Q>c-3</Q>");
  EXPECT_EQ(count(kResult), 2u);
}

TEST_F(Cycle, APushDuringTheCycleCountsFromTheNextOne) {
  script(kUsable, R"({"bound":true})");
  FakeTally tally(agent_fakes::companies_reply(""));
  ASSERT_TRUE(tally.ok());
  tally.with([&] { tally.on_request = [&] { push(R"({"token":"tok-2"})"); }; });
  sign_in("tok-1");
  cycle();
  tally.with([&] { tally.on_request = nullptr; });
  cycle();
  std::vector<Recorded> log = service.log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].path, kHeartbeat);
  EXPECT_EQ(log[1].authorization, "Bearer tok-1");
  EXPECT_EQ(log[2].path, kBinding);  // the new token asks for the binding again
  EXPECT_EQ(log[2].authorization, "Bearer tok-2");
}

}  // namespace
}  // namespace murva::worker
