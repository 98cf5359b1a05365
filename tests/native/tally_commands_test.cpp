// The page's TallyPrime commands, invoked through the dispatcher as the page does.
// TallyPrime's port is fixed at 9000 for some of them, so each test moves the process into a
// network namespace of its own, where it can take port 9000 without meeting a real TallyPrime
// or another test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "agent_fakes.hpp"
#include "lib/dispatcher.hpp"
#include "tally_fakes.hpp"
#include "worker/companies.hpp"

namespace {

using tally_test::FakeTally;
using tally_test::RawListener;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Answer {
  bool ok;
  std::string payload;
};

// Starts a command through the dispatcher; the future holds its answer.
std::future<Answer> invoke(const std::string& name, nlohmann::json args) {
  static murva::platform::AppHandle app = murva::platform::AppHandle::headless({});
  auto promise = std::make_shared<std::promise<Answer>>();
  auto done = promise->get_future();
  murva::platform::Invocation inv{
      name, std::move(args), murva::platform::Responder([promise](bool ok, std::string payload) {
        promise->set_value({ok, std::move(payload)});
      })};
  EXPECT_TRUE(murva::dispatch_command(app, inv));
  return done;
}

Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
  return invoke(name, std::move(args)).get();
}

class TallyCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!agent_fakes::enter_private_network()) GTEST_SKIP() << "no private network namespace here";
  }
};

constexpr char kNotReachable9000[] = "Tally is not reachable on port 9000. Is Tally Prime running?";

TEST_F(TallyCommands, DefaultPortIs9000) {
  EXPECT_EQ(call("tally_reachable").payload, "false");
  auto closed = call("tally_companies_json");
  EXPECT_FALSE(closed.ok);
  EXPECT_EQ(closed.payload, kNotReachable9000);
  EXPECT_EQ(call("tally_dispatch", {{"xml", "<A/>"}}).payload, kNotReachable9000);
  EXPECT_EQ(call("tally_list_companies", {{"port", nullptr}}).payload, kNotReachable9000);

  FakeTally tally(9000);
  tally.reply(200, "<COMPANY NAME=\"Asha\"><GUID>g-1</GUID></COMPANY>");
  ASSERT_EQ(tally.start(), 9000);
  EXPECT_EQ(call("tally_reachable").payload, "true");
  auto dispatched = call("tally_dispatch", {{"xml", "<ENVELOPE>mine</ENVELOPE>"}});
  EXPECT_TRUE(dispatched.ok);
  EXPECT_EQ(dispatched.payload, R"("<COMPANY NAME=\"Asha\"><GUID>g-1</GUID></COMPANY>")");
  auto listed = call("tally_list_companies");
  EXPECT_TRUE(listed.ok);
  EXPECT_EQ(listed.payload, dispatched.payload);
  // tally_companies_json takes no port: one given is ignored.
  auto parsed = call("tally_companies_json", {{"port", 9001}});
  EXPECT_TRUE(parsed.ok);
  EXPECT_EQ(parsed.payload, R"([{"name":"Asha","guid":"g-1","gstin":null,"books_from":null}])");

  auto seen = tally.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].body, "<ENVELOPE>mine</ENVELOPE>");
  EXPECT_EQ(seen[1].body, murva::worker::LIST_OF_LOADED_COMPANIES_REQUEST);
  EXPECT_EQ(seen[2].body, murva::worker::LIST_OF_LOADED_COMPANIES_REQUEST);
}

TEST_F(TallyCommands, PortArgumentAndResults) {
  EXPECT_EQ(call("tally_list_companies", {{"port", 9001}}).payload,
            "Tally is not reachable on port 9001. Is Tally Prime running?");

  FakeTally tally(9001);
  tally.reply(200, std::string("<ENVELOPE>\x01\x0B&#0;&#x41;\t\xFF</ENVELOPE>"));
  ASSERT_EQ(tally.start(), 9001);
  EXPECT_EQ(call("tally_reachable", {{"port", 9001}}).payload, "true");
  // The page gets the cleaned reply as a JSON string.
  auto cleaned = call("tally_dispatch", {{"xml", "<X/>"}, {"port", 9001}, {"timeoutSecs", 5}});
  EXPECT_TRUE(cleaned.ok);
  EXPECT_EQ(cleaned.payload, "\"<ENVELOPE>&#x41;\\t\xEF\xBF\xBD</ENVELOPE>\"");

  FakeTally empty(9000);
  empty.reply(200, "<ENVELOPE><BODY><DATA><COLLECTION></COLLECTION></DATA></BODY></ENVELOPE>");
  ASSERT_EQ(empty.start(), 9000);
  EXPECT_EQ(call("tally_companies_json").payload, "[]");

  FakeTally failing(9002);
  failing.reply(500, "<ERROR/>");
  ASSERT_EQ(failing.start(), 9002);
  auto status = call("tally_dispatch", {{"xml", "<X/>"}, {"port", 9002}});
  EXPECT_FALSE(status.ok);
  EXPECT_EQ(status.payload, "HTTP call to Tally failed: http://localhost:9002/: status code 500");
}

TEST_F(TallyCommands, DispatchTimeOutComesFromTheArgument) {
  RawListener silent(9000);
  auto r = call("tally_dispatch", {{"xml", "<X/>"}, {"timeoutSecs", 1}});
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.payload, StartsWith("HTTP call to Tally failed: "));
  EXPECT_THAT(r.payload, HasSubstr("timed out"));
}

// The fixed time-outs (30 s for tally_companies_json, 60 s for tally_list_companies, 900 s
// unless told for tally_dispatch) against a TallyPrime that never answers; the failure text
// carries the time that ran out.
TEST_F(TallyCommands, FixedTimeOuts) {
  RawListener silent(9000);
  auto json = invoke("tally_companies_json", nlohmann::json::object());
  auto list = invoke("tally_list_companies", nlohmann::json::object());
  auto dispatch = invoke("tally_dispatch", {{"xml", "<X/>"}});

  auto waited_ms = [](const Answer& a) {
    std::smatch m;
    EXPECT_FALSE(a.ok);
    EXPECT_THAT(a.payload, StartsWith("HTTP call to Tally failed: "));
    return std::regex_search(a.payload, m, std::regex("after (\\d+) milliseconds"))
               ? std::stol(m[1])
               : -1L;
  };
  const long json_ms = waited_ms(json.get());
  EXPECT_GE(json_ms, 30000);
  EXPECT_LT(json_ms, 60000);
  EXPECT_GE(waited_ms(list.get()), 60000);

  // Still waiting after the others gave up; ended by closing the listener.
  EXPECT_EQ(dispatch.wait_for(std::chrono::seconds(1)), std::future_status::timeout);
  silent.close_now();
  auto ended = dispatch.get();
  EXPECT_FALSE(ended.ok);
  EXPECT_THAT(ended.payload, ::testing::Not(HasSubstr("timed out")));
}

}  // namespace
