// The rule for a command id the service hands out, given what the agent remembers of the commands
// it has run: one table of what happened before and what the next hand-out does; and after a gap
// in the agent's own time, the kept results first.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "worker/agent.hpp"
#include "worker/outbox.hpp"
#include "worker/run_ledger.hpp"

namespace murva::worker {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBase = "https://svc.example";

RunOutcome reply(std::string text) {
  return {7, true, std::move(text)};
}

// A ledger and an outbox on one clock that the test moves.
struct World {
  std::chrono::nanoseconds now = std::chrono::hours(1000);
  RunLedger ledger;
  ResultOutbox outbox;
  World()
      : ledger(3, 80, [this] { return now; }),
        outbox(
            ResultOutbox::kMaxEntries, ResultOutbox::kMaxBytes,
            [this] { return std::chrono::steady_clock::time_point(now); }, [] { return 0.0; }) {}
};

TEST(RunLedger, WhatAHandedOutIdComesTo) {
  struct Case {
    const char* name;
    std::function<void(World&)> before;
    const char* handed_out;
    bool runs;
    std::string posted;  // when not run: the body posted in its place
  };
  const std::string kept_ok = R"({"company_id":7,"error":null,"fence_token":9,"raw":"<R/>"})";
  const Case cases[] = {
      {"a new id runs", [](World&) {}, "c-1", true, ""},
      {"an id run before posts its result under the new fence, TallyPrime not called",
       [](World& w) { w.ledger.remember(kBase, "c-1", reply("<R/>")); }, "c-1", false, kept_ok},
      {"an error is remembered as the error",
       [](World& w) {
         w.ledger.remember(kBase, "c-1", {7, false, "Tally is not reachable"});
       },
       "c-1", false,
       R"({"company_id":7,"error":"Tally is not reachable","fence_token":9,"raw":null})"},
      {"the same id of another service runs",
       [](World& w) { w.ledger.remember("https://other.example", "c-1", reply("<R/>")); }, "c-1",
       true, ""},
      {"a 409 on the kept result leaves it remembered",
       [](World& w) {
         w.ledger.remember(kBase, "c-1", reply("<R/>"));
         w.outbox.keep({"c-1", "{}", kBase, "tok"});
         w.outbox.deliver([](const KeptResult&) { return 409L; });  // the outbox lets it go
         EXPECT_TRUE(w.outbox.empty());
       },
       "c-1", false, kept_ok},
      {"remembered a day later, asleep in between (the boot clock)",
       [](World& w) {
         w.ledger.remember(kBase, "c-1", reply("<R/>"));
         w.now += 24h - 1ns;
       },
       "c-1", false, kept_ok},
      {"forgotten after a day",
       [](World& w) {
         w.ledger.remember(kBase, "c-1", reply("<R/>"));
         w.now += 24h;
       },
       "c-1", true, ""},
      {"the count bound lets the oldest go",
       [](World& w) {
         for (const char* id : {"c-1", "c-2", "c-3", "c-4"})
           w.ledger.remember(kBase, id, reply(""));
         EXPECT_EQ(w.ledger.size(), 3u);
       },
       "c-1", true, ""},
      {"within the count bound the newest stay",
       [](World& w) {
         for (const char* id : {"c-1", "c-2", "c-3", "c-4"})
           w.ledger.remember(kBase, id, reply(""));
       },
       "c-2", false, R"({"company_id":7,"error":null,"fence_token":9,"raw":""})"},
      {"the byte bound lets the oldest go",
       [](World& w) {
         // 19 bytes of base, 3 of id: a reply of 30 fits once, not twice.
         w.ledger.remember(kBase, "c-1", reply(std::string(30, 'r')));
         w.ledger.remember(kBase, "c-2", reply(std::string(30, 'r')));
         EXPECT_EQ(w.ledger.size(), 1u);
       },
       "c-1", true, ""},
      {"one larger than the byte bound is still kept, alone",
       [](World& w) {
         w.ledger.remember(kBase, "c-1", reply(""));
         w.ledger.remember(kBase, "c-2", reply(std::string(100, 'x')));
         EXPECT_EQ(w.ledger.size(), 1u);
       },
       "c-2", false,
       R"({"company_id":7,"error":null,"fence_token":9,"raw":")" + std::string(100, 'x') + "\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    ::testing::internal::CaptureStderr();
    c.before(w);
    ::testing::internal::GetCapturedStderr();
    const CommandPlan plan = plan_command(w.ledger, kBase, c.handed_out, 9);
    EXPECT_EQ(plan.run, c.runs);
    EXPECT_EQ(plan.body, c.posted);
  }
}

// After a gap in the agent's own time the kept results go in the next round, back-off or not.
TEST(RunLedger, AResumeOffersKeptResultsFirst) {
  const auto pause = 1500ms;
  struct Case {
    const char* name;
    ClockReading cycle_start, pause_start, now;
    bool gap;
  };
  const Case cases[] = {
      {"a plain cycle", {0s, 0s}, {5s, 5s}, {6500ms, 6500ms}, false},
      {"a long cycle of work (a TallyPrime call of 900 s)",
       {0s, 0s},
       {900s, 900s},
       {901500ms, 901500ms},
       false},
      {"a busy machine's late pause", {0s, 0s}, {5s, 5s}, {12s, 12s}, false},
      {"the machine slept during the work (the monotonic clock stood still)",
       {0s, 0s},
       {5s, 65s},
       {6500ms, 66500ms},
       true},
      {"the process was stopped in the pause", {0s, 0s}, {5s, 5s}, {1205s, 1205s}, true},
      {"a drift of less than a pause", {0s, 0s}, {5s, 6s}, {6500ms, 7500ms}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clock_gap(c.cycle_start, c.pause_start, c.now, pause), c.gap) << c.name;
  }

  auto now = std::chrono::steady_clock::time_point(100s);
  ResultOutbox outbox(
      ResultOutbox::kMaxEntries, ResultOutbox::kMaxBytes, [&] { return now; }, [] { return 0.0; });
  outbox.keep({"c-1", "{}", kBase, "tok"});
  int posts = 0;
  outbox.deliver([&](const KeptResult&) { return ++posts, 503L; });
  outbox.deliver([&](const KeptResult&) { return ++posts, 503L; });
  EXPECT_EQ(posts, 1) << "the back-off holds the second round";
  outbox.offer_now();
  outbox.deliver([&](const KeptResult&) { return ++posts, 200L; });
  EXPECT_EQ(posts, 2);
  EXPECT_TRUE(outbox.empty());
}

}  // namespace
}  // namespace murva::worker
