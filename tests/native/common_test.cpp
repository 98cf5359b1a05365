// The address reading and the text helpers every room shares, apart from any socket.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/text.hpp"
#include "common/url.hpp"

namespace {

using murva::url::parse;

TEST(Url, PartsWithTheSchemesDefaultPort) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    uint16_t port;
    bool web;
  };
  const Case cases[] = {
      {"http://h/", "http", "h", 80, true},
      {"HTTPS://Host.Example/a?b#c", "https", "Host.Example", 443, true},
      {"http://h:0080/", "http", "h", 80, true},  // the port as libcurl reads it
      {"https://h:8443", "https", "h", 8443, true},
      {"http://[::1]:9/", "http", "[::1]", 9, true},
      {"http://h:1@other.example/", "http", "other.example", 80, true},  // h:1 is a login
      {"ftp://h/", "ftp", "h", 21, false},
      {"file:///etc/passwd", "file", "", 0, false},
      {"murva-x://h/", "murva-x", "h", 0, false},  // read, but no default port
  };
  for (const Case& c : cases) {
    const std::optional<murva::url::Url> url = parse(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->web(), c.web) << c.text;
  }
  EXPECT_EQ(parse("http://H.Example:8080/x")->origin(), "http://h.example:8080");
  EXPECT_EQ(parse("https://[::1]/")->origin(), "https://[::1]:443");
  // What a request sends: libcurl's own writing of the address.
  EXPECT_EQ(parse("HTTP://h")->text, "http://h/");
  for (const char* unreadable :
       {"", "/relative", "http://h:70000/", "http://h/\n", "http://[::1/", "no scheme"}) {
    EXPECT_FALSE(parse(unreadable)) << unreadable;
  }
  EXPECT_FALSE(parse(std::string("http://h/\0x", 10)));
}

TEST(Url, LoopbackIsAnAddressNotAName) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:18789/", true},
      {"http://127.255.1.2/", true},
      {"http://[::1]:8/", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://127.1/", true},
      {"http://0x7f000001/", true},
      {"http://localhost/", false},
      {"http://128.0.0.1/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://[::2]/", false},
      {"https://releases.example/", false},
  };
  for (const auto& [text, loopback] : cases) {
    EXPECT_EQ(parse(text)->loopback(), loopback) << text;
  }
}

TEST(Text, PercentCodecRoundTripsEveryByte) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  const std::string encoded = murva::text::percent_encode(all);
  EXPECT_EQ(encoded.size(), 66 + 3 * (256 - 66));  // 66 unreserved bytes stay as they are
  EXPECT_EQ(murva::text::percent_decode(encoded), all);
  EXPECT_EQ(murva::text::percent_decode("%c3%A9"), "\xC3\xA9");
  EXPECT_EQ(murva::text::percent_encode(""), "");
  EXPECT_EQ(murva::text::percent_decode(""), "");
}

TEST(Text, TrimWhiteSpaceReadsWholeCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\r\n x y \x0B\x0C", "x y"},
      {"\xC2\xA0\xE3\x80\x80name\xE2\x80\xAF\xC2\x85", "name"},  // U+00A0, U+3000, U+202F, U+0085
      {"\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a"},  // U+200B is no White_Space
      {"\xE2\x80"
       "4",
       "\xE2\x80"
       "4"},  // a cut sequence and a digit: no space among them
      {"a\xC2", "a\xC2"},
      {"\xE2\x80\x80", ""},
      {"", ""},
  };
  for (const auto& [text, trimmed] : cases) {
    EXPECT_EQ(murva::text::trim_white_space(text), trimmed) << text;
  }
}

}  // namespace
