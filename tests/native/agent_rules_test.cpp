// The agent's pure rules: name normalisation, open-company pick, presence texts, answer reading,
// binding usability and the request texts.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "worker/agent.hpp"
#include "worker/presence.hpp"
#include "worker/probe.hpp"
#include "worker/protocol.hpp"

namespace murva::worker {
namespace {

using nlohmann::json;

TEST(NormalizeCompanyName, FoldsWhiteSpaceAndCase) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"  Acme   Traders  ", "acme traders"},
      {"ACME\tTRADERS\u00A0PVT\u3000LTD\u2028X", "acme traders pvt ltd x"},
      // Vertical tab and NEL are white space; zero-width space and U+180E are not.
      {"A\vB\u0085C", "a b c"},
      {"a\u200Bb\u180Ec", "a\u200Bb\u180Ec"},
      {"\u00C9COLE \u00DCBER", "\u00E9cole \u00FCber"},
      {"\u039F\u0394\u039F\u03A3 \u03A3\u0391", "\u03BF\u03B4\u03BF\u03C2 \u03C3\u03B1"},
      {"\u0130ZM\u0130R", "i\u0307zmi\u0307r"},
      {"\u01C5 \uFF26\uFF35\uFF2C\uFF2C", "\u01C6 \uFF46\uFF55\uFF4C\uFF4C"},
      {"", ""},
      {" \t\r\n\u2003 ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_company_name(c.in), c.out) << c.in;
}

// Lower-case forms of characters that are no letters (Roman numerals, circled letters), and
// final sigma after and before characters that are cased without being letters.
TEST(NormalizeCompanyName, FullUnicodeLowerCaseAndCasedBeyondLetters) {
  // Encodes a code point as UTF-8. For example, 0x2160 gives E2 85 A0: 0xE0|2, then 0x80|0x05,
  // then 0x80|0x20. Every code point fed to it here is at least 0x80, so the one-byte form is
  // never needed.
  auto utf8 = [](char32_t c) {
    std::string out;
    if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
    } else {
      if (c >= 0x10000) {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      } else {
        out += static_cast<char>(0xE0 | (c >> 12));
      }
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (c & 0x3F));
    return out;
  };
  struct Range {
    char32_t first, last, lower;
  };
  // Each range maps onto lower plus the same offset. Roman numeral 0x2163 must become 0x2173, and
  // circled 0x24B6 must become 0x24D0. Feeding in the lower-case form must leave it unchanged.
  for (const Range& r : {Range{0x2160, 0x216F, 0x2170}, Range{0x24B6, 0x24CF, 0x24D0}}) {
    for (char32_t c = r.first; c <= r.last; ++c) {
      EXPECT_EQ(normalize_company_name(utf8(c)), utf8(r.lower + (c - r.first)))
          << std::hex << static_cast<uint32_t>(c);
      // Already lower case: unchanged.
      EXPECT_EQ(normalize_company_name(utf8(r.lower + (c - r.first))),
                utf8(r.lower + (c - r.first)));
    }
  }

  // A capital sigma becomes final ς only when a cased character comes before it and none comes
  // after it. Case-ignorable characters are skipped on both sides. Here the cased neighbours are
  // symbols, not letters.
  const std::string sigma = "\u03A3", final_sigma = "\u03C2", small_sigma = "\u03C3";
  struct Case {
    char32_t cased;    // Other_Lowercase or Other_Uppercase, no letter
    char32_t lowered;  // its lower-case form
  };
  // Pairs whose two values are equal are already lower case, so they stay the same. They still
  // count as cased for the sigma rule.
  const Case cased[] = {
      {0x00AA, 0x00AA},   {0x00BA, 0x00BA},    // ordinal indicators
      {0x2160, 0x2170},   {0x217F, 0x217F},    // Roman numerals
      {0x24B6, 0x24D0},   {0x24E9, 0x24E9},    // circled letters
      {0x1F130, 0x1F130}, {0x1F189, 0x1F189},  // squared and negative letters
  };
  for (const Case& c : cased) {
    SCOPED_TRACE(std::to_string(c.cased));
    // Ends a word after a cased character: final form.
    EXPECT_EQ(normalize_company_name(utf8(c.cased) + sigma), utf8(c.lowered) + final_sigma);
    // A cased character after it (a case-ignorable one between): not the end of a word.
    EXPECT_EQ(normalize_company_name("A" + sigma + "\u0301" + utf8(c.cased)),
              "a" + small_sigma + "\u0301" + utf8(c.lowered));
  }
  // Case-ignorable characters are looked through on both sides.
  EXPECT_EQ(normalize_company_name("A\u00AD'" + sigma + "\u0301."),
            "a\u00AD'" + final_sigma + "\u0301.");
  // With nothing cased before it, a sigma keeps its ordinary form.
  EXPECT_EQ(normalize_company_name("1" + sigma + " " + sigma),
            "1" + small_sigma + " " + small_sigma);
}

// Order of choice: a GUID match first, trimmed and compared without case, and skipped when the
// bound GUID holds ":". Then a name match after normalisation, where either name may contain the
// other. Otherwise the first company. For example, "Acme" with CCCC-3333 picks index 3 over the
// name match at index 2. An empty list gives null.
TEST(PickOpenCompany, GuidThenNameThenFirst) {
  const std::vector<Company> loaded = {
      {"Zeta Holdings", "aaaa:1111", std::nullopt, std::nullopt},
      {"Acme Traders Pvt Ltd", "bbbb-2222", std::nullopt, std::nullopt},
      {"Acme", std::nullopt, std::nullopt, std::nullopt},
      {"  \u00C9COLE   Nord ", "cccc-3333", std::nullopt, std::nullopt},
  };
  struct Case {
    const char* name;
    std::optional<std::string> guid;
    size_t picked;
  };
  const Case cases[] = {
      {"Nothing", "BBBB-2222", 1},          // GUID letters compared without case
      {"Nothing", "  bbbb-2222\t", 1},      // trimmed first
      {"Acme", "CCCC-3333", 3},             // GUID wins over an earlier name match
      {"\u00E9cole nord", "aaaa:1111", 3},  // a GUID with ":" is not compared at all
      {"Zeta", "bbbb-22223", 0},            // same prefix, other length: no GUID match
      {"Zeta", "", 0},
      {"  ACME   traders  pvt LTD ", std::nullopt, 1},  // equal once normalised
      {"acme traders", std::nullopt, 1},                // company contains the bound name
      {"Acme Industries", std::nullopt, 2},             // bound name contains the company's
      {"Nomatch", "dddd-4444", 0},                      // nothing matches: the first one
      {" \u3000 ", std::nullopt, 0},                    // blank bound name: the first one
  };
  for (const Case& c : cases) {
    const Company* open = pick_open_company(loaded, c.name, c.guid);
    ASSERT_NE(open, nullptr);
    // The pointer difference checks that the result points into loaded itself and gives its index.
    EXPECT_EQ(open - loaded.data(), static_cast<ptrdiff_t>(c.picked))
        << c.name << " / " << c.guid.value_or("(none)");
  }
  EXPECT_EQ(pick_open_company({}, "Acme", "bbbb-2222"), nullptr);
}

// The blank name at index 0 must not count as contained in "Acme", so index 1 is picked. It is
// still the fallback when nothing matches "Other".
TEST(PickOpenCompany, EmptyNameDoesNotShadowTheMatch) {
  const std::vector<Company> loaded = {
      {"", "g-0", std::nullopt, std::nullopt},
      {"Acme", "g-1", std::nullopt, std::nullopt},
  };
  EXPECT_EQ(pick_open_company(loaded, "Acme", std::nullopt), &loaded[1]);
  EXPECT_EQ(pick_open_company(loaded, "Other", std::nullopt), &loaded[0]);
}

// The reason sets the kind only when bound is exactly true and dispatch is not exactly true. An
// unknown reason, a reason in another case, a reason that is not text, a missing reason or a reply
// that is not an object all give ok with a null msg. The wrong_company text quotes the open
// company only when one is known.
TEST(Presence, TableOfHeartbeatAnswers) {
  struct Case {
    const char* reply;
    std::optional<std::string> open;
    const char* kind;
    std::optional<std::string> msg;
  };
  const std::string wrong_open =
      "Wrong company open in Tally (\u201CBeta\u201D) \u2014 open \u201CAcme & Co\u201D to sync.";
  const std::string wrong_none =
      "Wrong company open in Tally \u2014 open \u201CAcme & Co\u201D to sync.";
  const Case cases[] = {
      {R"({"bound":true,"dispatch":false,"reason":"another_device"})", "Beta", "warn",
       "Acme & Co is being served on another device."},
      {R"({"bound":true,"dispatch":false,"reason":"awaiting_pick"})", "Beta", "pick", std::nullopt},
      {R"({"bound":true,"dispatch":false,"reason":"tally_offline"})", std::nullopt, "warn",
       "Tally is not reachable \u2014 open TallyPrime to sync Acme & Co."},
      {R"({"bound":true,"dispatch":false,"reason":"wrong_company"})", "Beta", "err", wrong_open},
      {R"({"bound":true,"dispatch":false,"reason":"wrong_company"})", std::nullopt, "err",
       wrong_none},
      // A dispatch that is missing or not the value true counts as not true.
      {R"({"bound":true,"reason":"another_device"})", std::nullopt, "warn",
       "Acme & Co is being served on another device."},
      {R"({"bound":true,"dispatch":"true","reason":"awaiting_pick"})", std::nullopt, "pick",
       std::nullopt},
      {R"({"bound":true,"dispatch":true,"reason":"wrong_company"})", "Beta", "ok", std::nullopt},
      {R"({"bound":false,"dispatch":false,"reason":"wrong_company"})", "Beta", "ok", std::nullopt},
      {R"({"bound":"true","dispatch":false,"reason":"another_device"})", "Beta", "ok",
       std::nullopt},
      {R"({"bound":1,"dispatch":false,"reason":"another_device"})", "Beta", "ok", std::nullopt},
      {R"({"bound":true,"dispatch":false,"reason":"Wrong_Company"})", "Beta", "ok", std::nullopt},
      {R"({"bound":true,"dispatch":false,"reason":5})", "Beta", "ok", std::nullopt},
      {R"({"bound":true,"dispatch":false})", "Beta", "ok", std::nullopt},
      {R"([true])", "Beta", "ok", std::nullopt},
  };
  for (const Case& c : cases) {
    // The bound name carries "&" to show that messages keep it as it is, with no escaping.
    PresencePayload p = presence_for_heartbeat(json::parse(c.reply), "Acme & Co", c.open);
    EXPECT_EQ(p.kind, c.kind) << c.reply;
    EXPECT_EQ(p.msg, c.msg) << c.reply;
  }
}

TEST(Presence, EventNameAndPayloadText) {
  std::vector<std::pair<std::string, std::string>> sent;
  auto app =
      platform::AppHandle::headless({[&](const std::string& event, const std::string& payload) {
                                       sent.emplace_back(event, payload);
                                     },
                                     [](int) {}});
  emit_presence_for_heartbeat(app, json::parse(R"({"bound":true,"reason":"wrong_company"})"),
                              "Acme", std::string("Beta"));
  emit_presence(app, "ok", std::nullopt);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "murva://presence");
  EXPECT_EQ(sent[0].second,
            "{\"kind\":\"err\",\"msg\":\"Wrong company open in Tally (\u201CBeta\u201D) \u2014 "
            "open \u201CAcme\u201D to sync.\"}");
  EXPECT_EQ(sent[1].second, R"({"kind":"ok","msg":null})");
}

// Only JSON integers that fit in int64 are read. Values above the range are refused, not wrapped
// to negative. Floats such as 12.0 and 1e3, strings, booleans, null, a missing key and a document
// that is not an object all give nullopt.
TEST(AnswerReading, IntegersOnlyWhenTheyFitInInt64) {
  struct Case {
    const char* value;
    std::optional<int64_t> read;
  };
  const Case cases[] = {
      {"12", 12},
      {"-5", -5},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},   // above the range: no wrap-around
      {"18446744073709551615", std::nullopt},  // would read as -1
      {"-9223372036854775809", std::nullopt},
      {"12.0", std::nullopt},
      {"1e3", std::nullopt},
      {"\"12\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    json doc = json::parse(std::string(R"({"v":)") + c.value + "}");
    EXPECT_EQ(json_int64(doc, "v"), c.read) << c.value;
  }
  EXPECT_EQ(json_int64(json::parse(R"({"w":1})"), "v"), std::nullopt);
  EXPECT_EQ(json_int64(json::parse("[1]"), "v"), std::nullopt);
}

// Only the literal true counts, and a document that is not an object gives false. json_string
// returns an empty string when one is present and nullopt when the value is not a string.
TEST(AnswerReading, BooleanOnlyWhenTheValueTrue) {
  for (const char* no : {"false", "\"true\"", "1", "null", "{}"}) {
    EXPECT_FALSE(json_true(json::parse(std::string(R"({"v":)") + no + "}"), "v")) << no;
  }
  EXPECT_TRUE(json_true(json::parse(R"({"v":true})"), "v"));
  EXPECT_FALSE(json_true(json::parse("true"), "v"));
  EXPECT_EQ(json_string(json::parse(R"({"v":5})"), "v"), std::nullopt);
  EXPECT_EQ(json_string(json::parse(R"({"v":""})"), "v"), "");
}

// Usable only with a name that is not blank after trimming Unicode white space and a GUID that is
// present, not empty and free of ":". The company id 7 is the same in every case.
TEST(BindingCache, UsableRule) {
  struct Case {
    const char* name;
    std::optional<std::string> guid;
    bool usable;
  };
  const Case cases[] = {
      {"Acme", "g-1", true},
      {" Acme ", "g-1", true},
      {"", "g-1", false},
      {" \t\u00A0\u3000", "g-1", false},
      {"Acme", std::nullopt, false},
      {"Acme", "", false},
      {"Acme", "a:b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(binding_usable(BindingCache{c.name, c.guid, 7}), c.usable)
        << c.name << " / " << c.guid.value_or("(none)");
  }
}

// service_base drops every trailing slash, so "///" becomes empty. percent_encode keeps letters,
// digits and "-_.~". Every other byte becomes upper-case %XX, so é becomes its two UTF-8 bytes.
TEST(RequestText, BaseAddressAndEncoding) {
  for (const char* base : {"http://h:1", "http://h:1/", "http://h:1///"}) {
    EXPECT_EQ(service_base(base), "http://h:1") << base;
  }
  EXPECT_EQ(service_base("///"), "");
  EXPECT_EQ(text::percent_encode("550e8400-e29b-41d4-a716-446655440000"),
            "550e8400-e29b-41d4-a716-446655440000");
  EXPECT_EQ(text::percent_encode("w-1_a.b~C"), "w-1_a.b~C");
  EXPECT_EQ(text::percent_encode("a&b#c d/e?f%"), "a%26b%23c%20d%2Fe%3Ff%25");
  EXPECT_EQ(text::percent_encode("\u00E9"), "%C3%A9");
}

// The arguments are worker id, open name, open GUID, TallyPrime online and company id. Keys come
// out sorted with no spaces, absent values become null, open_gstin is null in both cases, quotes
// are escaped and non-ASCII stays as UTF-8.
TEST(RequestText, HeartbeatBodyKeysSortedAndCompact) {
  EXPECT_EQ(heartbeat_body("w-1", std::nullopt, std::nullopt, false, 7),
            R"({"company_id":7,"open_gstin":null,"open_guid":null,"open_name":null,)"
            R"("tally_online":false,"worker_id":"w-1"})");
  EXPECT_EQ(heartbeat_body("w", std::string("A \"B\" \u00C9"), std::string("g"), true, -1),
            R"({"company_id":-1,"open_gstin":null,"open_guid":"g","open_name":"A \"B\" )"
            "\u00C9\",\"tally_online\":true,\"worker_id\":\"w\"}");
}

}  // namespace
}  // namespace murva::worker
