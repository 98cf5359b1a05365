// Reading the redirect's request line and the percent codec, apart from any socket.
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "oauth/request_query.hpp"

namespace {

using namespace murva::oauth;
using namespace murva::text;

TEST(OauthCodec, PercentEncodeKeepsOnlyUnreservedBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a+b c", "a%2Bb%20c"},
      {"http://127.0.0.1:5000", "http%3A%2F%2F127.0.0.1%3A5000"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {std::string("\0\xFF", 2), "%00%FF"},
      {"", ""},
  };
  for (const auto& [input, encoded] : cases) {
    EXPECT_EQ(percent_encode(input), encoded) << input;
  }
}

TEST(OauthCodec, PercentDecodeLeavesIncompleteEscapesAsWritten) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"%41%62", "Ab"},
      {"%2f%2F", "//"},
      {"a+b", "a+b"},
      {"%zz", "%zz"},
      {"%4g", "%4g"},
      {"%4%41", "%4A"},
      {"%%41", "%A"},
      {"end%4", "end%4"},
      {"end%", "end%"},
      {"%00", std::string(1, '\0')},
  };
  for (const auto& [input, decoded] : cases) {
    EXPECT_EQ(percent_decode(input), decoded) << input;
  }
  auto invalid = percent_decode_utf8("x%80");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().bytes, "x\x80");
  EXPECT_EQ(percent_decode_utf8("%E2%80%94").value(), "\xE2\x80\x94");
}

TEST(OauthCodec, FirstRequestLineEndsAtTheFirstLineFeed) {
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

TEST(OauthCodec, QueryParamReadsTheSecondWordOnly) {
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

TEST(OauthCodec, Utf8LossyReplacesEachInvalidSequence) {
  const std::pair<std::string, std::string> cases[] = {
      {"ok \xF0\x9F\x98\x80", "ok \xF0\x9F\x98\x80"},
      {"a\x80"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x80", "\xEF\xBF\xBD"},                              // truncated sequence
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(utf8_lossy(bytes), text);
  }
}

}  // namespace
