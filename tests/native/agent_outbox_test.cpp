// The outbox of results the service has not taken: which answers keep a result, the order and
// the end of a delivery round, and the bounds (no network: posts are scripted).
#include <gtest/gtest.h>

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
      {400, PostVerdict::kSettled}, {401, PostVerdict::kSettled}, {404, PostVerdict::kSettled},
      {408, PostVerdict::kKept},    {409, PostVerdict::kSettled}, {429, PostVerdict::kKept},
      {499, PostVerdict::kSettled}, {500, PostVerdict::kKept},    {503, PostVerdict::kKept},
      {599, PostVerdict::kKept},    {100, PostVerdict::kKept},
  };
  for (const Case& c : cases) EXPECT_EQ(judge_result_post(c.status), c.verdict) << c.status;
}

// Posts answered from a script in turn; every post is recorded as "id body".
struct Script {
  std::deque<long> answers;
  std::vector<std::string> posted;
  ResultOutbox::Post post() {
    return [this](const KeptResult& r) {
      posted.push_back(r.command_id + " " + r.body);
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
