// Reading the redirect's request line and its query, apart from any socket.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "oauth/request_query.hpp"

namespace {

using namespace murva::oauth;

TEST(RequestQuery, PercentDecodeUtf8RefusesBytesThatAreNotUtf8) {
  auto invalid = percent_decode_utf8("x%80");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().bytes, "x\x80");
  EXPECT_EQ(percent_decode_utf8("%E2%80%94").value(), "\xE2\x80\x94");
}

TEST(RequestQuery, FirstRequestLineEndsAtTheFirstLineFeed) {
  const std::pair<std::string, std::string> cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n", "GET / HTTP/1.1"},
      {"GET /a\nHost: x", "GET /a"},
      {"GET /a\r", "GET /a\r"},
      {"GET /a\r\r\n", "GET /a\r"},
      {"", ""},
  };
  for (const auto& [text, line] : cases) {
    EXPECT_EQ(first_request_line(text), line) << text;
  }
}

TEST(RequestQuery, QueryParamReadsTheSecondWordOnly) {
  struct Case {
    std::string line;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"GET /?code=a HTTP/1.1", "a"},
      {"  GET\t\t/?code=a  HTTP/1.1", "a"},
      {"GET\xE3\x80\x80/?code=wide", "wide"},  // U+3000 is white space
      {"/?code=a", std::nullopt},              // no second word
      {"GET", std::nullopt},
      {"GET /path?x&code=b=c", "b=c"},  // a piece without "=" is skipped
      {"GET /?code=a#frag", "a#frag"},
      {"GET /?codes=a&code", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(query_param(c.line, "code"), c.code) << c.line;
  }
}

}  // namespace
