// The dispatcher's names and argument reading, driven through a headless application handle.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>

#include "lib/args.hpp"
#include "lib/dispatcher.hpp"
#include "lib/open_requests.hpp"
#include "lib/service_address.hpp"
#include "tally_fakes.hpp"
#include "worker/session.hpp"

namespace murva {
namespace {

using nlohmann::json;

struct Answer {
  bool ok = false;
  std::string payload;
};

// Invokes a command and waits for its one answer (asynchronous commands answer from a thread).
std::optional<Answer> invoke(const platform::AppHandle& app, const std::string& name, json args,
                             bool* handled = nullptr) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Answer> answer;
  platform::Invocation inv{name, std::move(args), platform::Responder([&](bool ok, std::string p) {
                             std::lock_guard lock(m);
                             answer = Answer{ok, std::move(p)};
                             cv.notify_all();
                           })};
  bool known = dispatch_command(app, inv);
  if (handled != nullptr) *handled = known;
  if (!known) return std::nullopt;
  std::unique_lock lock(m);
  cv.wait_for(lock, std::chrono::seconds(20), [&] { return answer.has_value(); });
  return answer;
}

platform::AppHandle headless() {
  return platform::AppHandle::headless({});
}

TEST(Dispatcher, MatchesTheNineNamesExactly) {
  auto app = headless();
  for (const char* name : {"API_FETCH", "api_fetch ", "api_fetchx", "tally_reachable2", "",
                           "murva_set_sessio", "Tally_dispatch"}) {
    bool handled = true;
    EXPECT_FALSE(invoke(app, name, json::object(), &handled)) << name;
    EXPECT_FALSE(handled) << name;
  }
  for (const char* name :
       {"api_fetch", "api_fetch_binary", "api_multipart", "google_oauth", "tally_reachable",
        "tally_dispatch", "tally_list_companies", "tally_companies_json", "murva_set_session"}) {
    bool handled = false;
    (void)invoke(app, name, json{{"port", "x"}, {"session", 5}, {"xml", 1}}, &handled);
    EXPECT_TRUE(handled) << name;
  }
}

// The table of refused arguments and their texts that the browser tests' native stand-in
// builds its own from (tests/argument-cases.json; CMake gives its path).
json argument_cases() {
  std::ifstream in(MURVA_ARGUMENT_CASES);
  return json::parse(in, nullptr, /*allow_exceptions=*/false)["cases"];
}

TEST(Dispatcher, RejectsBadArgumentsBeforeAnyBodyRuns) {
  const json cases = argument_cases();
  ASSERT_TRUE(cases.is_array() && !cases.empty()) << MURVA_ARGUMENT_CASES;
  auto app = headless();
  app.manage(std::make_shared<worker::SessionState>());  // its arguments are read after this
  for (const json& c : cases) {
    const std::string command = c["command"];
    auto answer = invoke(app, command, c["args"]);
    ASSERT_TRUE(answer) << command;
    EXPECT_FALSE(answer->ok) << command << " " << c["args"].dump();
    EXPECT_EQ(answer->payload, c["error"].get<std::string>()) << command << " " << c["args"].dump();
  }
}

TEST(Dispatcher, OptionalNullIsAbsentAndUnknownKeysAreIgnored) {
  json args = {{"port", nullptr}, {"other", "x"}};
  ArgReader reader(args, "tally_reachable");
  EXPECT_EQ(reader.u16_or("port", 9000).value(), 9000);
  json big = {{"timeoutSecs", 18446744073709551615ULL}};
  EXPECT_EQ(ArgReader(big, "tally_dispatch").u64_or("timeoutSecs", 900).value(),
            18446744073709551615ULL);
  json above = json::parse(R"({"timeoutSecs": 18446744073709551616})");
  EXPECT_FALSE(ArgReader(above, "tally_dispatch").u64_or("timeoutSecs", 900));
}

TEST(Dispatcher, TallyReachableProbesThePortInline) {
  auto app = headless();
  auto answer = invoke(app, "tally_reachable", {{"port", 1}});
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->payload, "false");
}

TEST(Dispatcher, SetSessionNeedsTheManagedState) {
  auto app = headless();
  auto unmanaged = invoke(app, "murva_set_session", {{"session", "{}"}});
  ASSERT_TRUE(unmanaged);
  EXPECT_FALSE(unmanaged->ok);
  EXPECT_NE(unmanaged->payload.find("state not managed"), std::string::npos);

  auto state = std::make_shared<worker::SessionState>();
  app.manage(state);
  EXPECT_FALSE(app.manage(std::make_shared<worker::SessionState>()));  // second one ignored
  auto wrong = invoke(app, "murva_set_session", {{"session", json::object()}});
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(wrong->ok);
  auto ok = invoke(app, "murva_set_session",
                   {{"session", R"({"token":"t","api_base":"http://a","worker_id":"w"})"}});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->ok);
  EXPECT_EQ(ok->payload, "null");
  EXPECT_EQ(state->snapshot().token, "t");
}

// A service that accepts and never answers holds every request: past the bound a request
// command fails at once instead of taking one more thread and connection.
TEST(Dispatcher, RequestCommandsPastTheOpenBoundFailAtOnce) {
  tally_test::RawListener hung(0, {}, /*hold=*/true, /*accept_connections=*/true);
  const std::string base = "http://127.0.0.1:" + std::to_string(hung.port());
  auto app = headless();
  app.manage(std::make_shared<ServiceAddress>(ServiceAddress{base}));
  app.manage(std::make_shared<OpenRequests>(2));
  const json fetch = {{"method", "GET"}, {"url", base + "/api/x"}, {"headers", json::object()}};

  std::mutex m;
  std::condition_variable cv;
  int held_answers = 0;
  for (int i = 0; i < 2; ++i) {
    platform::Invocation inv{"api_fetch", fetch, platform::Responder([&](bool, std::string) {
                               std::lock_guard lock(m);
                               ++held_answers;
                               cv.notify_all();
                             })};
    ASSERT_TRUE(dispatch_command(app, inv));
  }
  const std::string full =
      "too many requests are open at once (2); try again once one has answered";
  for (const auto& [name, args] :
       {std::pair{"api_fetch", fetch},
        std::pair{"api_fetch_binary", json{{"url", base + "/d"}, {"headers", json::object()}}},
        std::pair{"api_multipart", json{{"method", "POST"},
                                        {"url", base + "/api/u"},
                                        {"headers", json::object()},
                                        {"parts", json::array()}}}}) {
    auto refused = invoke(app, name, args);
    ASSERT_TRUE(refused) << name;
    EXPECT_FALSE(refused->ok) << name;
    EXPECT_EQ(refused->payload, full) << name;
  }
  // The service goes away: the held requests end and free their places.
  hung.close_now();
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return held_answers == 2; }));
  }
  auto after = invoke(app, "api_fetch", fetch);
  ASSERT_TRUE(after);
  EXPECT_NE(after->payload, full);
}

}  // namespace
}  // namespace murva
