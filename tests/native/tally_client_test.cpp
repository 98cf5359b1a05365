// The XML client against loopback stand-ins for TallyPrime.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tally_fakes.hpp"
#include "worker/tally_client.hpp"

namespace {

using murva::worker::post_to_tally;
using tally_test::FakeTally;
using tally_test::RawListener;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::size_t kLimit = 10 * 1024 * 1024;

std::string base(uint16_t port) {
  return "http://localhost:" + std::to_string(port) + "/";
}

TEST(PostToTally, ClosedPortSendsNothingAndNamesThePort) {
  const uint16_t port = tally_test::closed_port();
  auto r = post_to_tally("<ENVELOPE/>", port, 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Tally is not reachable on port " + std::to_string(port) + ". Is Tally Prime running?");
}

TEST(PostToTally, PostsTheRequestAsIsAndCleansTheReply) {
  FakeTally fake;
  fake.reply(200, std::string("<R>\x01ok&#0;\xEF\xBF\xBF&#X41;</R>"));
  const uint16_t port = fake.start();
  // Large enough that libcurl would otherwise ask for "100 Continue".
  const std::string xml = "<ENVELOPE>" + std::string(2 * 1024 * 1024, 'x') + "\r\n&#1;</ENVELOPE>";

  auto r = post_to_tally(xml, port, 10);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "<R>ok&#x41;</R>");
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/");
  EXPECT_EQ(seen[0].content_type, "text/xml");
  EXPECT_FALSE(seen[0].has_expect);
  EXPECT_EQ(seen[0].body, xml);

  ASSERT_TRUE(post_to_tally(std::string_view(), port, 10));
  seen = fake.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "");
}

TEST(PostToTally, StatusAnswers) {
  FakeTally fake;
  fake.post("/", [](const httplib::Request& req, httplib::Response& res) {
    if (req.body == "204") {
      res.status = 204;
    } else if (req.body == "404") {
      res.status = 404;
      res.set_content("<ERROR>not here</ERROR>", "text/xml");
    } else if (req.body == "302") {
      res.status = 302;
      res.set_header("Location", "/moved");
    } else {
      res.status = 500;
      res.set_content(std::string(kLimit + 100, 'e'), "text/xml");  // never read
    }
  });
  fake.get("/moved", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  const uint16_t port = fake.start();
  const std::string url = base(port);

  const std::pair<const char*, std::string> cases[] = {
      {"500", "HTTP call to Tally failed: " + url + ": status code 500"},
      {"404", "HTTP call to Tally failed: " + url + ": status code 404"},
      {"302", "HTTP call to Tally failed: " + url + "moved: status code 503 (redirected from " +
                  url + ")"},
  };
  for (const auto& [body, text] : cases) {
    auto r = post_to_tally(body, port, 10);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error(), text);
  }
  auto empty = post_to_tally("204", port, 10);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, "");
}

TEST(PostToTally, FollowsAtMostFiveRedirects) {
  FakeTally fake;
  fake.post(R"(/(\d*))", [](const httplib::Request& req, httplib::Response& res) {
    const int hop = req.matches[1].str().empty() ? 0 : std::stoi(req.matches[1].str());
    const int wanted = std::stoi(req.body);
    if (hop < wanted) {
      res.status = 307;  // keeps the method and the body
      res.set_header("Location", "/" + std::to_string(hop + 1));
    } else {
      res.set_content("<DONE>" + std::to_string(hop) + "</DONE>", "text/xml");
    }
  });
  const uint16_t port = fake.start();
  auto five = post_to_tally("5", port, 10);
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(*five, "<DONE>5</DONE>");
  auto six = post_to_tally("6", port, 10);
  ASSERT_FALSE(six);
  EXPECT_THAT(six.error(), StartsWith("HTTP call to Tally failed: "));
}

TEST(PostToTally, ReplyLimitIsTenMebibytes) {
  FakeTally fake;
  fake.post("/", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.body), 'a'), "text/xml");
  });
  const uint16_t port = fake.start();

  auto exact = post_to_tally(std::to_string(kLimit), port, 30);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size(), kLimit);

  auto over = post_to_tally(std::to_string(kLimit + 1), port, 30);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "read Tally response: response too big for into_string");
}

TEST(PostToTally, InvalidUtf8BecomesReplacementCharacters) {
  FakeTally fake;
  fake.post("/", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "text/xml; charset=latin1");  // the charset is not honoured
  });
  const uint16_t port = fake.start();
  const std::string R = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xC3", R},             // cut at the end
      {"\xE2\x82x", R + "x"},  // a cut sequence is one replacement
      {"\xF0\x9F\x98", R},
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"\xC0\xAF", R + R},                  // overlong
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\x80\xC3\xA9", R + "\xC3\xA9"},
  };
  for (const auto& [in, out] : cases) {
    auto r = post_to_tally(in, port, 10);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, out);
  }
}

TEST(PostToTally, SilentServerTimesOut) {
  RawListener silent;  // accepts nothing: the connection waits in the backlog
  const auto t0 = std::chrono::steady_clock::now();
  auto r = post_to_tally("<ENVELOPE/>", silent.port(), 1);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("HTTP call to Tally failed: "));
  EXPECT_THAT(r.error(), HasSubstr("timed out"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

TEST(PostToTally, ZeroTimeOutFailsAtOnceWithoutSending) {
  FakeTally fake;
  fake.reply(200, "<OK/>");
  const uint16_t port = fake.start();
  auto r = post_to_tally("<ENVELOPE/>", port, 0);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("HTTP call to Tally failed: "));
  EXPECT_THAT(r.error(), HasSubstr("timed out"));
  EXPECT_TRUE(fake.seen().empty());
}

// Seconds whose milliseconds do not fit 64 bits must not wrap round to a short time-out
// (18446744073709552 s would wrap to 384 ms).
TEST(PostToTally, HugeTimeOutsDoNotWrap) {
  FakeTally fake;
  fake.post("/", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    res.set_content("<OK/>", "text/xml");
  });
  const uint16_t port = fake.start();
  for (uint64_t secs : {uint64_t{18446744073709552u}, UINT64_MAX, uint64_t{3'000'000'000u}}) {
    auto r = post_to_tally("<ENVELOPE/>", port, secs);
    ASSERT_TRUE(r) << secs << ": " << r.error();
    EXPECT_EQ(*r, "<OK/>");
  }
}

TEST(PostToTally, FailuresWhileReadingTheBody) {
  // The answer promises 100 bytes, sends 10 and hangs up.
  RawListener cut(0, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", false);
  auto r = post_to_tally("<ENVELOPE/>", cut.port(), 10);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("read Tally response: "));

  // The headers come, the body never does.
  RawListener stalled(0, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true);
  auto t = post_to_tally("<ENVELOPE/>", stalled.port(), 1);
  ASSERT_FALSE(t);
  EXPECT_THAT(t.error(), StartsWith("read Tally response: "));
  EXPECT_THAT(t.error(), HasSubstr("timed out"));
}

TEST(PostToTally, ConnectionDroppedBeforeAnAnswer) {
  RawListener rude(0, "", false, true);  // accepts, reads, hangs up
  auto r = post_to_tally("<ENVELOPE/>", rude.port(), 10);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("HTTP call to Tally failed: "));
}

}  // namespace
