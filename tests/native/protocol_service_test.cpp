// The agent's requests to the service, against a loopback fake service (and a fake TallyPrime on
// port 9000 for the commands).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_fakes.hpp"
#include "worker/protocol.hpp"

namespace murva::worker {
namespace {

using agent_fakes::FakeService;
using agent_fakes::FakeTally;
using nlohmann::json;

// Called during static initialisation so it runs before any test in this file; the constant exists
// only to give the call a place to run.
[[maybe_unused]] const bool kPrivateNetwork = agent_fakes::enter_private_network();

// A field is taken only when its JSON type matches exactly: bound only from the literal true, and
// company_id only from an integer that fits int64_t, so 12.0 and 9223372036854775808 both give
// none. When bound is not true, every company field is left empty even if present, and a top-level
// array reads as unbound rather than as an error.
TEST(FetchBinding, OneSlashBeforeThePathAndFieldsReadByType) {
  FakeService service;
  ASSERT_TRUE(service.ok());
  struct Case {
    const char* answer;
    bool bound;
    std::optional<int64_t> id;
    std::optional<std::string> name;
    std::optional<std::string> guid;
  };
  const Case cases[] = {
      {R"({"bound":true,"company_id":12,"company_name":"Acme","company_guid":"g-1"})", true, 12,
       "Acme", "g-1"},
      {R"({"bound":"true","company_id":12,"company_name":"Acme","company_guid":"g"})", false,
       std::nullopt, std::nullopt, std::nullopt},
      {R"({"bound":1,"company_id":12,"company_name":"Acme","company_guid":"g"})", false,
       std::nullopt, std::nullopt, std::nullopt},
      {R"({"bound":false,"company_id":12,"company_name":"Acme","company_guid":"g"})", false,
       std::nullopt, std::nullopt, std::nullopt},
      {R"({"bound":true,"company_id":12.0,"company_name":"Acme"})", true, std::nullopt, "Acme",
       std::nullopt},
      {R"({"bound":true,"company_id":"12","company_name":5,"company_guid":null})", true,
       std::nullopt, std::nullopt, std::nullopt},
      {R"({"bound":true,"company_id":9223372036854775808,"company_name":""})", true, std::nullopt,
       "", std::nullopt},
      {R"([{"bound":true}])", false, std::nullopt, std::nullopt, std::nullopt},
  };
  const std::string bases[] = {service.base(), service.base() + "/", service.base() + "///"};
  size_t n = 0;
  for (const Case& c : cases) {
    service.with([&] { service.script.binding = c.answer; });
    const std::string& base = bases[n++ % 3];
    Result<Binding> b = fetch_binding(base, "tok-1");
    ASSERT_TRUE(b) << c.answer << ": " << b.error();
    EXPECT_EQ(b->bound, c.bound) << c.answer;
    EXPECT_EQ(b->company_id, c.id) << c.answer;
    EXPECT_EQ(b->company_name, c.name) << c.answer;
    EXPECT_EQ(b->company_guid, c.guid) << c.answer;
  }
  for (const agent_fakes::Recorded& r : service.log()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/api/desktop/binding");
    EXPECT_EQ(r.authorization, "Bearer tok-1");
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(service.log().size(), std::size(cases));
}

TEST(FetchBinding, ErrorStatusTextThatIsNotJsonAndNoServerFail) {
  FakeService service;
  ASSERT_TRUE(service.ok());
  struct Case {
    int status;
    const char* body;
  };
  // A 401 or 500 fails even when the body would parse as a valid binding; a 200 fails when its
  // body is not JSON or is empty.
  const Case cases[] = {{401, R"({"bound":true,"company_id":1,"company_name":"A"})"},
                        {500, R"({"bound":false})"},
                        {200, "not json"},
                        {200, ""}};
  for (const Case& c : cases) {
    service.with([&] {
      service.script.binding_status = c.status;
      service.script.binding = c.body;
    });
    EXPECT_FALSE(fetch_binding(service.base(), "t")) << c.status << " " << c.body;
  }
  std::string closed;
  {
    // gone is destroyed at the closing brace, so the call below targets the address of a fake that
    // no longer exists.
    FakeService gone;
    closed = gone.base();
  }
  EXPECT_FALSE(fetch_binding(closed, "t"));
  // A token with a line break would add a header of its own: nothing is sent.
  service.clear();
  EXPECT_FALSE(fetch_binding(service.base(), "t\r\nX-Injected: 1"));
  // The log was cleared just before, so an empty log shows the token was rejected before any
  // request reached the fake.
  EXPECT_TRUE(service.log().empty());
}

// The body's keys come out in sorted order with no spaces, and absent open_name/open_guid go as
// JSON null; the base with a trailing slash still yields one slash before the path.
TEST(SendHeartbeat, PostsCompactSortedBodyAndReturnsTheAnswer) {
  FakeService service;
  ASSERT_TRUE(service.ok());
  service.with([&] { service.script.heartbeat = R"({"bound":true,"dispatch":true,"x":[1]})"; });
  Result<json> reply =
      send_heartbeat(service.base() + "/", "tok", "w-1", std::nullopt, std::nullopt, false, 7);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, json::parse(R"({"bound":true,"dispatch":true,"x":[1]})"));
  std::vector<agent_fakes::Recorded> log = service.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, "/api/desktop/heartbeat");
  EXPECT_EQ(log[0].authorization, "Bearer tok");
  EXPECT_EQ(log[0].content_type, "application/json");
  EXPECT_EQ(log[0].body, R"({"company_id":7,"open_gstin":null,"open_guid":null,"open_name":null,)"
                         R"("tally_online":false,"worker_id":"w-1"})");

  // A 500 with a JSON body and a 200 with a non-JSON body both make send_heartbeat fail.
  for (auto [status, body] : {std::pair{500, "{}"}, std::pair{200, "<html>"}}) {
    service.with([&, status = status, body = body] {
      service.script.heartbeat_status = status;
      service.script.heartbeat = body;
    });
    EXPECT_FALSE(
        send_heartbeat(service.base(), "tok", "w-1", std::string("A"), std::string("g"), true, 7))
        << status << " " << body;
  }
}

// Each test gets a fresh fake service, outbox and ledger; poll reports true whenever the step is
// anything but kNone.
class PollAndRun : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.ok()); }
  void queue(std::string answer) {
    service.with([&] { service.script.commands.push_back(std::move(answer)); });
  }
  // The default fence 42 and company 7 are the values expected in the posted result bodies below.
  bool poll(const std::string& worker_id = "w-1", int64_t fence = 42, int64_t company = 7) {
    return poll_and_run_command(service.base(), "tok", worker_id, fence, company, outbox, ledger) !=
           CommandStep::kNone;
  }
  std::vector<agent_fakes::Recorded> results() {
    return service.requests("/api/desktop/command-result/");
  }

  FakeService service;
  ResultOutbox outbox;
  RunLedger ledger;
};

// The \x01 in Tally's reply is gone from the posted raw text, and the next-command query keeps the
// order worker_id, fence_token, company_id.
TEST_F(PollAndRun, RunsTheXmlAndPostsTheCleanedReply) {
  FakeTally tally("<R>ok\x01</R>");
  ASSERT_TRUE(tally.ok());
  queue(FakeService::command("c-1", "<Q/>"));
  EXPECT_TRUE(poll());
  std::vector<agent_fakes::Recorded> next = service.requests("/api/desktop/next-command");
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].method, "GET");
  EXPECT_EQ(next[0].target, "/api/desktop/next-command?worker_id=w-1&fence_token=42&company_id=7");
  EXPECT_EQ(next[0].authorization, "Bearer tok");
  ASSERT_EQ(tally.log().size(), 1u);
  EXPECT_EQ(tally.log()[0].body, "<Q/>");
  std::vector<agent_fakes::Recorded> posted = results();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].method, "POST");
  EXPECT_EQ(posted[0].target, "/api/desktop/command-result/c-1");
  EXPECT_EQ(posted[0].authorization, "Bearer tok");
  EXPECT_EQ(posted[0].content_type, "application/json");
  EXPECT_EQ(posted[0].body, R"({"company_id":7,"error":null,"fence_token":42,"raw":"<R>ok</R>"})");
}

TEST_F(PollAndRun, NoUsableCommandRunsAndPostsNothing) {
  FakeTally tally("<R/>");
  ASSERT_TRUE(tally.ok());
  EXPECT_FALSE(poll());  // nothing queued: 204
  // Each answer lacks a usable command: a missing, null, empty or numeric id, a non-object, text
  // that is not JSON, or an empty body, and each gives kNone.
  for (const char* answer :
       {"{}", R"({"command_id":null,"xml":"<Q/>"})", R"({"command_id":"","xml":"<Q/>"})",
        R"({"command_id":5})", R"(["c-1"])", "not json", ""}) {
    queue(answer);
    EXPECT_FALSE(poll()) << answer;
  }
  // Even with a well-formed command queued, a 500 on next-command gives kNone, so Tally is never
  // called and no result is posted.
  service.with([&] { service.script.next_command_status = 500; });
  queue(FakeService::command("c-1", "<Q/>"));
  EXPECT_FALSE(poll());
  EXPECT_TRUE(results().empty());
  EXPECT_TRUE(tally.log().empty());
}

TEST_F(PollAndRun, CommandWithoutXmlSendsAnEmptyBody) {
  FakeTally tally("<R>done</R>");
  ASSERT_TRUE(tally.ok());
  // A missing xml field and a non-string xml both still run the command, with an empty body sent
  // to Tally.
  queue(R"({"command_id":"c-2"})");
  queue(R"({"command_id":"c-3","xml":7})");
  EXPECT_TRUE(poll());
  EXPECT_TRUE(poll());
  ASSERT_EQ(tally.log().size(), 2u);
  EXPECT_EQ(tally.log()[0].body, "");
  EXPECT_EQ(tally.log()[1].body, "");
  ASSERT_EQ(results().size(), 2u);
  EXPECT_EQ(results()[1].body,
            R"({"company_id":7,"error":null,"fence_token":42,"raw":"<R>done</R>"})");
}

// No FakeTally is created here, so nothing listens on port 9000; the error text goes in error and
// raw is null.
TEST_F(PollAndRun, TallyClosedPostsTheNotReachableText) {
  queue(FakeService::command("c-1", "<Q/>"));
  EXPECT_TRUE(poll());
  ASSERT_EQ(results().size(), 1u);
  EXPECT_EQ(results()[0].body,
            R"({"company_id":7,"error":"Tally is not reachable on port 9000. Is Tally Prime )"
            R"(running?","fence_token":42,"raw":null})");
}

TEST_F(PollAndRun, LostResultPostStillCountsAsRun) {
  FakeTally tally("<R/>");
  ASSERT_TRUE(tally.ok());
  // Every result post is answered 500, yet both polls count as run and both results stay in the
  // outbox instead of being run again.
  service.with([&] { service.script.result_status = 500; });
  queue(FakeService::command("c-1", "<Q/>"));
  queue(FakeService::command("c-2", "<Q/>"));
  EXPECT_TRUE(poll());
  EXPECT_TRUE(poll());
  EXPECT_EQ(results().size(), 2u);
  EXPECT_EQ(outbox.size(), 2u);  // kept for the next delivery round, not run again
}

// The service hands a command out again once its lease has lapsed: the second time TallyPrime is
// not called, the remembered result goes under the new fence, also after the first post was
// answered 409 (the lease was taken back) and after one that went unanswered.
TEST_F(PollAndRun, AnIdHandedOutAgainIsNotRunAgain) {
  FakeTally tally("<R>once</R>");
  ASSERT_TRUE(tally.ok());
  // The first post is answered 409 in one pass and 500 in the other; the second gets 200.
  for (int first_status : {409, 500}) {
    SCOPED_TRACE(first_status);
    service.clear();
    tally.clear();
    // A separate id per pass keeps the ledger's memory of the first pass from affecting the
    // second.
    const std::string id = "c-" + std::to_string(first_status);
    service.with([&] { service.script.result_statuses = {first_status, 200}; });
    queue(FakeService::command(id, "<Q/>"));
    queue(FakeService::command(id, "<Q/>"));
    EXPECT_TRUE(poll("w-1", 42));
    EXPECT_TRUE(poll("w-1", 43));
    // One Tally call for two hand-outs: the second post reuses the remembered reply under fence
    // 43.
    EXPECT_EQ(tally.log().size(), 1u);
    std::vector<agent_fakes::Recorded> posted = results();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].body,
              R"({"company_id":7,"error":null,"fence_token":42,"raw":"<R>once</R>"})");
    EXPECT_EQ(posted[1].body,
              R"({"company_id":7,"error":null,"fence_token":43,"raw":"<R>once</R>"})");
  }
}

// A command that never reached TallyPrime (closed at the time) is run when it comes again.
TEST_F(PollAndRun, AnIdThatNeverReachedTallyRunsWhenHandedOutAgain) {
  queue(FakeService::command("c-1", "<Q/>"));
  EXPECT_TRUE(poll("w-1", 42));
  FakeTally tally("<R>now</R>");
  ASSERT_TRUE(tally.ok());
  queue(FakeService::command("c-1", "<Q/>"));
  EXPECT_TRUE(poll("w-1", 43));
  ASSERT_EQ(tally.log().size(), 1u);
  std::vector<agent_fakes::Recorded> posted = results();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[1].body, R"({"company_id":7,"error":null,"fence_token":43,"raw":"<R>now</R>"})");
}

TEST_F(PollAndRun, IdsAndQueryValuesStayInTheirPlace) {
  FakeTally tally("<R/>");
  ASSERT_TRUE(tally.ok());
  struct Case {
    const char* id;
    const char* target;
  };
  // Unreserved characters stay as they are; '/', '?', space, '#', '&' and the UTF-8 bytes of é are
  // percent-encoded in uppercase hex, so the id stays one path segment.
  const Case cases[] = {
      {"Ab-9.x_~", "/api/desktop/command-result/Ab-9.x_~"},
      {"a/b?c", "/api/desktop/command-result/a%2Fb%3Fc"},
      {"x y#z&\u00E9", "/api/desktop/command-result/x%20y%23z%26%C3%A9"},
  };
  for (const Case& c : cases) queue(FakeService::command(c.id, ""));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_TRUE(poll());
  std::vector<agent_fakes::Recorded> posted = results();
  ASSERT_EQ(posted.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(posted[i].target, cases[i].target);

  // A worker id holding "&", "=" or "#" cannot add or cut query fields.
  service.clear();
  // The queue is empty by now, so the poll returns kNone; its request still shows the worker id
  // encoded, the negative fence and INT64_MAX written in decimal.
  EXPECT_FALSE(poll("a&b=c#d", -3, INT64_MAX));
  std::vector<agent_fakes::Recorded> next = service.requests("/api/desktop/next-command");
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].target,
            "/api/desktop/next-command?worker_id=a%26b%3Dc%23d&fence_token=-3"
            "&company_id=9223372036854775807");
}

}  // namespace
}  // namespace murva::worker
