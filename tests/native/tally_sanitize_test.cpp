// Cleaning of TallyPrime replies: what XML 1.0 forbids goes, everything else stays as written.
#include <gtest/gtest.h>

#include <string>

#include "worker/tally_client.hpp"

namespace {

using murva::worker::sanitize_tally_xml;

struct Case {
  const char* why;
  std::string in;
  std::string out;
};

const Case kCases[] = {
    {"plain text", "<A>text</A>", "<A>text</A>"},
    {"empty", "", ""},
    {"C0 controls go",
     std::string("a\x01"
                 "b\x0B"
                 "c\x1F"
                 "d\x00"
                 "e",
                 9),
     "abcde"},
    {"tab, LF, CR stay", "a\tb\nc\rd", "a\tb\nc\rd"},
    {"U+FFFE and U+FFFF go",
     "a\xEF\xBF\xBE"
     "b\xEF\xBF\xBF"
     "c",
     "abc"},
    {"U+FFFD and U+FFF0 stay", "\xEF\xBF\xBD\xEF\xBF\xB0", "\xEF\xBF\xBD\xEF\xBF\xB0"},
    {"other 0xEF sequences stay",
     "\xEF\xBB\xBF"
     "x\xEF\xBE\xBE",
     "\xEF\xBB\xBF"
     "x\xEF\xBE\xBE"},
    {"U+007F, U+0085, beyond U+FFFF stay", "\x7F\xC2\x85\xF0\x9F\x98\x80",
     "\x7F\xC2\x85\xF0\x9F\x98\x80"},
    {"decimal 65 stays", "&#65;", "&#65;"},
    {"hex 41 stays", "&#x41;", "&#x41;"},
    {"upper X becomes x", "&#X4a;", "&#x4a;"},
    {"leading zeros and + stay", "&#0065;&#+65;&#x+0041;", "&#0065;&#+65;&#x+0041;"},
    {"tab by reference stays", "&#9;&#xA;&#13;", "&#9;&#xA;&#13;"},
    {"values 0 and 1 go", "a&#0;b&#1;c", "abc"},
    {"0x1F goes", "a&#x1F;b", "ab"},
    {"surrogate goes", "a&#xD800;b&#55296;c", "abc"},
    {"FFFE and FFFF go", "a&#xFFFE;b&#xffff;c", "abc"},
    {"0x110000 goes, 0x10FFFF stays", "a&#x110000;b&#x10FFFF;", "ab&#x10FFFF;"},
    {"decimal 2^32 goes", "a&#4294967296;b", "ab"},
    {"hex over 32 bits goes", "a&#x100000041;b", "ab"},
    {"many leading zeros are no overflow", "&#x00000000000041;", "&#x00000000000041;"},
    {"empty body goes", "a&#;b", "ab"},
    {"x without digits goes", "a&#x;b", "ab"},
    {"only a sign goes", "a&#+;b&#-;c&#x+;d", "abcd"},
    {"minus before digits goes", "a&#-65;b", "ab"},
    {"two signs go", "a&#++65;b", "ab"},
    {"non-digit goes", "a&#6A;b&#x4G;c&#65 ;d", "abcd"},
    {"unterminated takes the rest", "<A>x&#65</A><B>y</B>", "<A>x"},
    {"far semicolon takes everything up to it", "<A>&#65</A><B>x;y</B>", "<A>y</B>"},
    {"body may hold anything", "a&#\x01\xEF\xBF\xBE<b>;c", "ac"},
    {"named references stay", "&amp;&lt;&gt;&quot;&apos;&nbsp;", "&amp;&lt;&gt;&quot;&apos;&nbsp;"},
    {"lone & stays", "A & B", "A & B"},
    {"& at the end stays", "A &", "A &"},
    {"& before a reference", "&&#65;", "&&#65;"},
    {"& before a forbidden character",
     std::string("&\x01"
                 "a",
                 3),
     "&a"},
    {"&# at the end goes", "ab&#", "ab"},
    // A kept "&" that meets a "#" once the text between them is dropped is read as a reference.
    {"joined forbidden reference goes", "<A>&&#1;#1;</A>", "<A></A>"},
    {"joined across a control character", std::string("<A>&\x01#x1F;</A>", 14), "<A></A>"},
    {"joined allowed reference stays", std::string("&\x01#X41;b", 8), "&#x41;b"},
    {"joined once only", "&&#0;#0;#65;", "#65;"},
};

TEST(SanitizeTallyXml, Cases) {
  for (const Case& c : kCases) {
    EXPECT_EQ(sanitize_tally_xml(c.in), c.out) << c.why;
  }
  // A joined reference without its ";" takes the rest, like any unterminated one.
  EXPECT_EQ(sanitize_tally_xml(std::string("a&\x01#65</A>", 10)), "a");
}

// The cleaner reads ordinary text in blocks of 64 bytes: every case must come out the same
// wherever it sits against those blocks, and the text around it must be untouched.
TEST(SanitizeTallyXml, CasesAtEveryOffset) {
  std::string pad;
  while (pad.size() < 150) pad += "<E>0123456789 abc\n</E>\t";
  for (const Case& c : kCases) {
    for (std::size_t k = 0; k <= pad.size(); ++k) {
      const std::string head = pad.substr(0, k);
      // The unterminated cases swallow the tail, so only a head is put before them.
      const bool takes_rest = c.out.size() < c.in.size() && c.in.find("&#") != std::string::npos &&
                              c.in.find(';', c.in.find("&#")) == std::string::npos;
      const std::string tail = takes_rest ? "" : pad;
      EXPECT_EQ(sanitize_tally_xml(head + c.in + tail), head + c.out + tail)
          << c.why << " at offset " << k;
    }
  }
}

}  // namespace
