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

TEST(Url, WebOriginsAsTheRequestWouldConnect) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"http://127.0.0.1:8787/api/me?x=1", "http://127.0.0.1:8787"},
      {"HTTPS://Service.Example/doc.pdf", "https://service.example:443"},
      {"http://service.example", "http://service.example:80"},
      {"http://[::1]:9/", "http://[::1]:9"},
      {"http://127.0.0.1:8787@other.example/", "http://other.example:80"},
      {"/api/me", std::nullopt},
      {"ftp://service.example/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, origin] : cases) {
    EXPECT_EQ(murva::url::web_origin(url), origin) << url;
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

TEST(Text, PercentEncodeKeepsOnlyUnreservedBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a+b c", "a%2Bb%20c"},
      {"http://127.0.0.1:5000", "http%3A%2F%2F127.0.0.1%3A5000"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {std::string("\0\xFF", 2), "%00%FF"},
      {"", ""},
  };
  for (const auto& [input, encoded] : cases) {
    EXPECT_EQ(murva::text::percent_encode(input), encoded) << input;
  }
}

TEST(Text, PercentDecodeLeavesIncompleteEscapesAsWritten) {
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
    EXPECT_EQ(murva::text::percent_decode(input), decoded) << input;
  }
}

TEST(Text, Utf8LossyReplacesEachInvalidSequence) {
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
    EXPECT_EQ(murva::text::utf8_lossy(bytes), text);
  }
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

TEST(Text, TrimBlanksTakesSpacesAndTabsAlone) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t value  a \t", "value  a"},
      {"\r value\n", "\r value\n"},  // only HTTP's optional white space
      {"\xC2\xA0v", "\xC2\xA0v"},
      {" \t ", ""},
  };
  for (const auto& [text, trimmed] : cases) {
    EXPECT_EQ(murva::text::trim_blanks(text), trimmed) << text;
  }
}

}  // namespace
