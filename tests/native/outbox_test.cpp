// The outbox of results the service has not taken: which answers keep a result, the order and
// the end of a delivery round, the back-off and the byte budget, and the bounds (no network:
// posts are scripted, the clock is the test's).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "worker/outbox.hpp"

namespace murva::worker {
namespace {

TEST(Outbox, AnswersThatKeepAResultAndAnswersThatSettleIt) {
  struct Case {
    long status;
    PostVerdict verdict;
  };
  const Case cases[] = {
      {0, PostVerdict::kKept},      {200, PostVerdict::kSettled}, {204, PostVerdict::kSettled},
      {299, PostVerdict::kSettled}, {301, PostVerdict::kKept},    {302, PostVerdict::kKept},
      {303, PostVerdict::kKept},    {307, PostVerdict::kKept},    {308, PostVerdict::kKept},
      {400, PostVerdict::kSettled}, {401, PostVerdict::kRefused}, {403, PostVerdict::kRefused},
      {404, PostVerdict::kSettled}, {402, PostVerdict::kSettled}, {408, PostVerdict::kKept},
      {409, PostVerdict::kSettled}, {429, PostVerdict::kKept},    {499, PostVerdict::kSettled},
      {500, PostVerdict::kKept},    {503, PostVerdict::kKept},    {599, PostVerdict::kKept},
      {100, PostVerdict::kKept},
  };
  for (const Case& c : cases) EXPECT_EQ(judge_result_post(c.status), c.verdict) << c.status;
}

TEST(Outbox, TheBackOffDoublesFromThreeSecondsToFiveMinutesDrawnDownByTheJitter) {
  using std::chrono::milliseconds;
  struct Case {
    int unsettled;
    double jitter;
    milliseconds wait;
  };
  const Case cases[] = {
      {0, 0.0, milliseconds(0)},           {0, 0.99, milliseconds(0)},
      {-1, 0.5, milliseconds(0)},          {1, 0.0, milliseconds(3000)},
      {2, 0.0, milliseconds(6000)},        {3, 0.0, milliseconds(12000)},
      {7, 0.0, milliseconds(192000)},      {8, 0.0, milliseconds(300000)},
      {9, 0.0, milliseconds(300000)},      {1000, 0.0, milliseconds(300000)},
      {1, 0.5, milliseconds(2250)},        {8, 0.5, milliseconds(225000)},
      {8, 0.999999, milliseconds(150000)},                                 // never below half
      {1, 7.0, milliseconds(1500)},        {1, -3.0, milliseconds(3000)},  // clamped to [0, 1]
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redelivery_wait(c.unsettled, c.jitter), c.wait) << c.unsettled << " " << c.jitter;
  }
}

TEST(Outbox, ARoundsByteBudgetAlwaysLetsItsFirstResultGo) {
  struct Case {
    size_t sent, cost, budget;
    bool offered;
  };
  const Case cases[] = {
      {0, 10, 100, true},   {0, 500, 100, true},  // the first goes, however large
      {90, 10, 100, true},  {91, 10, 100, false},      {10, 0, 10, true},
      {1, 100, 100, false}, {1, SIZE_MAX, 100, false}, {SIZE_MAX, 1, SIZE_MAX, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(offer_in_round(c.sent, c.cost, c.budget), c.offered)
        << c.sent << " " << c.cost << " " << c.budget;
  }
}

// Posts answered from a script in turn; every post is recorded as "id body".
struct Script {
  std::deque<long> answers;
  std::vector<std::string> posted;
  std::vector<std::string> tokens;
  ResultOutbox::Post post() {
    return [this](const KeptResult& r) {
      posted.push_back(r.command_id + " " + r.body);
      tokens.push_back(r.token);
      long status = answers.empty() ? 200 : answers.front();
      if (!answers.empty()) answers.pop_front();
      return status;
    };
  }
};

TEST(Outbox, RoundsGoOldestFirstAndStopAtTheFirstPostWithoutAnswer) {
  ResultOutbox outbox;
  for (const char* id : {"a", "b", "c", "d"}) outbox.keep({id, std::string("{") + id + "}"});
  Script script;
  // a settles, b stays kept in its place, c gets no answer: d is not tried in this round.
  script.answers = {200, 503, 0};
  outbox.deliver(script.post());
  EXPECT_EQ(script.posted, (std::vector<std::string>{"a {a}", "b {b}", "c {c}"}));
  EXPECT_EQ(outbox.size(), 3u);

  script.posted.clear();
  script.answers = {429, 409, 200};  // 409: the service has spoken, not tried again
  outbox.deliver(script.post());
  EXPECT_EQ(script.posted, (std::vector<std::string>{"b {b}", "c {c}", "d {d}"}));
  script.posted.clear();
  outbox.deliver(script.post());
  EXPECT_EQ(script.posted, (std::vector<std::string>{"b {b}"}));
  EXPECT_TRUE(outbox.empty());
  script.posted.clear();
  outbox.deliver(script.post());
  EXPECT_TRUE(script.posted.empty());
}

// The test's clock, and jitter 0: every wait is the schedule's full length.
struct TestClock {
  std::chrono::steady_clock::time_point now{};
  ResultOutbox outbox(size_t max_bytes = ResultOutbox::kMaxBytes) {
    return ResultOutbox(
        ResultOutbox::kMaxEntries, max_bytes, [this] { return now; }, [] { return 0.0; });
  }
};

TEST(Outbox, RoundsThatSettleNothingBackOffAndASettledOneResetsIt) {
  using std::chrono::seconds;
  TestClock clock;
  ResultOutbox outbox = clock.outbox();
  outbox.keep({"a", "{a}"});
  outbox.keep({"b", "{b}"});
  Script script;
  // Offered at once; then each round that settles nothing doubles the wait: 3, 6, 12 s.
  auto round_at = [&](seconds after, long answer) {
    script.posted.clear();
    script.answers = {answer, answer};
    clock.now += after;
    outbox.deliver(script.post());
    return script.posted.size();
  };
  EXPECT_EQ(round_at(seconds(0), 500), 2u);
  EXPECT_EQ(round_at(seconds(2), 500), 0u);
  EXPECT_EQ(round_at(seconds(1), 0), 1u);  // no answer at all ends the round, and counts too
  EXPECT_EQ(round_at(seconds(5), 503), 0u);
  EXPECT_EQ(round_at(seconds(1), 503), 2u);
  EXPECT_EQ(round_at(seconds(11), 503), 0u);
  EXPECT_EQ(round_at(seconds(1), 503), 2u);
  // Five minutes at most, however long the service refuses.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(round_at(seconds(300), 503), 2u) << i;
  EXPECT_EQ(round_at(seconds(299), 503), 0u);
  // One settled: the next heartbeat's round offers the rest at once.
  script.answers = {200, 503};
  clock.now += seconds(1);
  outbox.deliver(script.post());
  EXPECT_EQ(outbox.size(), 1u);
  EXPECT_EQ(round_at(seconds(0), 503), 1u);
  EXPECT_EQ(round_at(seconds(0), 503), 0u);
  // A new result waits with the others; once empty, the next one goes at the next round.
  EXPECT_EQ(round_at(seconds(3), 200), 1u);
  EXPECT_TRUE(outbox.empty());
  outbox.keep({"c", "{c}"});
  EXPECT_EQ(round_at(seconds(0), 200), 1u);
}

TEST(Outbox, ARoundSendsAtMostItsBudgetOldestFirstAndTheLastRoundSendsAll) {
  TestClock clock;
  ResultOutbox outbox = clock.outbox();
  const std::string mib(1024 * 1024 - 1, 'x');  // with a one-byte id: 1 MiB
  for (const char* id : {"a", "b", "c", "d", "e", "f"}) outbox.keep({id, mib});
  outbox.keep({"g", std::string(5 * 1024 * 1024, 'y')});
  outbox.keep({"h", "{}"});
  Script script;
  std::vector<std::string> ids;
  auto round = [&](bool last) {
    script.posted.clear();
    if (last) {
      outbox.deliver_last(script.post());
    } else {
      outbox.deliver(script.post());
    }
    ids.clear();
    for (const std::string& p : script.posted) ids.push_back(p.substr(0, p.find(' ')));
    return ids;
  };
  EXPECT_EQ(round(false), (std::vector<std::string>{"a", "b", "c", "d"}));  // 4 MiB
  // g alone is over the budget: it goes first in a round of its own, h does not overtake it.
  EXPECT_EQ(round(false), (std::vector<std::string>{"e", "f"}));
  EXPECT_EQ(round(false), (std::vector<std::string>{"g"}));
  EXPECT_EQ(round(false), (std::vector<std::string>{"h"}));

  // At the end of the process: everything once, whatever the back-off says.
  for (const char* id : {"a", "b", "c", "d", "e", "f"}) outbox.keep({id, mib});
  script.answers = {500, 500, 500, 500};
  EXPECT_EQ(round(false), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(round(false), (std::vector<std::string>{}));  // backing off
  EXPECT_EQ(round(true), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  EXPECT_TRUE(outbox.empty());
}

TEST(Outbox, EachResultGoesWithItsOwnTokenAndARefusedOneIsDroppedWithALine) {
  TestClock clock;
  ResultOutbox outbox = clock.outbox();
  outbox.keep({"a", "{a}", "http://s", "tok-A"});
  outbox.keep({"b", "{b}", "http://s", "tok-B"});
  outbox.keep({"c/1", "{c}", "http://s", "tok-A"});
  outbox.keep({"d", "{d}", "http://s", "tok-B"});
  Script script;
  script.answers = {401, 503, 403, 200};
  ::testing::internal::CaptureStderr();
  outbox.deliver(script.post());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "murva: agent: the result of command a is dropped after the service refused the "
            "token it was run with (status 401)\n"
            "murva: agent: the result of command c%2F1 is dropped after the service refused the "
            "token it was run with (status 403)\n");
  EXPECT_EQ(script.tokens, (std::vector<std::string>{"tok-A", "tok-B", "tok-A", "tok-B"}));
  script.posted.clear();
  outbox.deliver(script.post());
  EXPECT_EQ(script.posted, (std::vector<std::string>{"b {b}"}));
}

TEST(Outbox, WhenFullTheOldestIsDroppedWithALine) {
  struct Case {
    size_t max_entries;
    size_t max_bytes;
    std::vector<KeptResult> kept;
    std::vector<std::string> left;  // ids, oldest first
    std::string logged;
  };
  const std::string dropped = "murva: agent: the result of command ";
  const std::vector<Case> cases = {
      // By count: the third pushes out the first.
      {2,
       1000,
       {{"a", "1"}, {"b", "2"}, {"c", "3"}},
       {"b", "c"},
       dropped + "a is dropped unsent: too many results are waiting for the service\n"},
      // By bytes (id and body count): 4 + 4 fit in 10, the third needs both gone.
      {10,
       10,
       {{"a", "123"}, {"b", "123"}, {"c/d", "12345"}},
       {"c/d"},
       dropped + "a is dropped unsent: too many results are waiting for the service\n" + dropped +
           "b is dropped unsent: too many results are waiting for the service\n"},
      // One larger than the whole bound: dropped itself, the others stay.
      {10,
       10,
       {{"a", "1"}, {"x\n", "1234567890"}},
       {"a"},
       dropped + "x%0A is dropped unsent: it is larger than all kept results may be together\n"},
      // Exactly at the bounds: nothing is dropped.
      {2, 4, {{"a", "1"}, {"b", "2"}}, {"a", "b"}, ""},
  };
  for (const Case& c : cases) {
    ResultOutbox outbox(c.max_entries, c.max_bytes);
    ::testing::internal::CaptureStderr();
    for (const KeptResult& r : c.kept) outbox.keep(r);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.logged) << c.kept.back().command_id;
    Script script;
    outbox.deliver(script.post());
    std::vector<std::string> ids;
    for (const std::string& p : script.posted) ids.push_back(p.substr(0, p.find(' ')));
    EXPECT_EQ(ids, c.left) << c.kept.back().command_id;
  }
}

TEST(Outbox, TheProgramsBoundsAre256ResultsAnd64MiB) {
  ResultOutbox by_count;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 257; ++i) by_count.keep({"c-" + std::to_string(i), "{}"});
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(by_count.size(), 256u);
  EXPECT_EQ(logged,
            "murva: agent: the result of command c-0 is dropped unsent: too many results "
            "are waiting for the service\n");

  ResultOutbox by_bytes;
  const std::string quarter(16 * 1024 * 1024 - 1, 'x');  // with its one-byte id: 16 MiB
  ::testing::internal::CaptureStderr();
  for (const char* id : {"a", "b", "c", "d", "e"}) by_bytes.keep({id, quarter});
  logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(by_bytes.size(), 4u);
  EXPECT_NE(logged.find("command a is dropped"), std::string::npos);
}

}  // namespace
}  // namespace murva::worker
