// The loaded-companies request, its scanner and the JSON the page receives.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>

#include "worker/companies.hpp"

namespace {

using namespace murva::worker;

TEST(ListOfLoadedCompaniesRequest, ExactBytes) {
  const std::pair<int, const char*> lines[] = {
      {0, "<ENVELOPE>"},
      {2, "<HEADER>"},
      {4, "<VERSION>1</VERSION>"},
      {4, "<TALLYREQUEST>Export</TALLYREQUEST>"},
      {4, "<TYPE>Collection</TYPE>"},
      {4, "<ID>ListOfLoadedCompanies</ID>"},
      {2, "</HEADER>"},
      {2, "<BODY>"},
      {4, "<DESC>"},
      {6, "<STATICVARIABLES>"},
      {8, "<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>"},
      {6, "</STATICVARIABLES>"},
      {6, "<TDL>"},
      {8, "<TDLMESSAGE>"},
      {10, "<COLLECTION NAME=\"ListOfLoadedCompanies\" ISINITIALIZE=\"Yes\">"},
      {12, "<TYPE>Company</TYPE>"},
      {12,
       "<FETCH>Name, GUID, CompanyGSTIN, GSTRegistrationNumber, PartyGSTIN, StartingFrom, "
       "EndingAt</FETCH>"},
      {10, "</COLLECTION>"},
      {8, "</TDLMESSAGE>"},
      {6, "</TDL>"},
      {4, "</DESC>"},
      {2, "</BODY>"},
      {0, "</ENVELOPE>"},
  };
  std::string expected;
  for (const auto& [indent, text] : lines) {
    if (!expected.empty()) expected += '\n';
    expected += std::string(indent, ' ') + text;
  }
  EXPECT_EQ(LIST_OF_LOADED_COMPANIES_REQUEST, expected);
  EXPECT_EQ(LIST_OF_LOADED_COMPANIES_REQUEST.size(), 626u);
}

// A reply the way TallyPrime writes it, with the variants the scanner must cope with.
constexpr std::string_view kReply = R"(<ENVELOPE>
 <BODY><DATA><COLLECTION>
  <COMPANY NAME="Asha &amp; Sons" RESERVEDNAME="">
   <GUID TYPE="String">  5a1e-0001  </GUID>
   <CMPGSTIN TYPE="String">29AAACA1234A1Z5</CMPGSTIN>
   <STARTINGFROM TYPE="Date">20240401</STARTINGFROM>
   <ENDINGAT TYPE="Date">20250331</ENDINGAT>
  </COMPANY>
  <COMPANY NAME="Bharat &amp;lt;Retail&gt; &apos;B&apos; &#38;" RESERVEDNAME="">
   <GUID TYPE="String">5a1e-0002</GUID>
   <CMPGSTIN TYPE="String">   </CMPGSTIN>
   <GSTREGISTRATIONNUMBER TYPE="String"> 27AABCB9999K1ZX </GSTREGISTRATIONNUMBER>
   <BOOKSFROM>20230401</BOOKSFROM>
  </COMPANY>
  <COMPANY NAME="No Guid Co">
   <GUID TYPE="String">   </GUID>
   <PARTYGSTIN>07AAACN0000A1Z1</PARTYGSTIN>
  </COMPANY>
  <COMPANY NAME="">
   <GSTIN>33AAACE1111B1Z2</GSTIN>
   <STARTINGFROM></STARTINGFROM>
   <BOOKSFROM>20220401</BOOKSFROM>
  </COMPANY>
  <COMPANY NAME="Broken name>
   <GUID>lost</GUID>
  <COMPANY NAME="Bare">
  </COMPANY>
 </COLLECTION></DATA></BODY>
</ENVELOPE>)";

TEST(ParseCompanies, FixtureReply) {
  std::vector<Company> got = parse_companies(kReply);
  ASSERT_EQ(got.size(), 5u);

  EXPECT_EQ(got[0].name, "Asha & Sons");
  EXPECT_EQ(got[0].guid, "5a1e-0001");
  EXPECT_EQ(got[0].gstin, "29AAACA1234A1Z5");
  EXPECT_EQ(got[0].books_from, "20240401");

  EXPECT_EQ(got[1].name, "Bharat &lt;Retail> &apos;B&apos; &#38;");
  EXPECT_EQ(got[1].guid, "5a1e-0002");
  EXPECT_EQ(got[1].gstin, "27AABCB9999K1ZX");
  EXPECT_EQ(got[1].books_from, "20230401");

  EXPECT_EQ(got[2].name, "No Guid Co");
  EXPECT_EQ(got[2].guid, std::nullopt);
  EXPECT_EQ(got[2].gstin, "07AAACN0000A1Z1");
  EXPECT_EQ(got[2].books_from, std::nullopt);

  EXPECT_EQ(got[3].name, "");
  EXPECT_EQ(got[3].guid, std::nullopt);
  EXPECT_EQ(got[3].gstin, "33AAACE1111B1Z2");
  EXPECT_EQ(got[3].books_from, "20220401");

  // The stretch without a closing quote is skipped; its GUID does not leak into the next one.
  EXPECT_EQ(got[4].name, "Bare");
  EXPECT_EQ(got[4].guid, std::nullopt);

  EXPECT_EQ(companies_json(got),
            R"([{"name":"Asha & Sons","guid":"5a1e-0001","gstin":"29AAACA1234A1Z5",)"
            R"("books_from":"20240401"},)"
            R"({"name":"Bharat &lt;Retail> &apos;B&apos; &#38;","guid":"5a1e-0002",)"
            R"("gstin":"27AABCB9999K1ZX","books_from":"20230401"},)"
            R"({"name":"No Guid Co","guid":null,"gstin":"07AAACN0000A1Z1","books_from":null},)"
            R"({"name":"","guid":null,"gstin":"33AAACE1111B1Z2","books_from":"20220401"},)"
            R"({"name":"Bare","guid":null,"gstin":null,"books_from":null}])");
}

TEST(ParseCompanies, NothingToFind) {
  for (std::string_view reply :
       {std::string_view(""), std::string_view("<ENVELOPE></ENVELOPE>"),
        std::string_view("<RESPONSE>Unknown Request</RESPONSE>"),
        std::string_view("<COMPANY NAME=Bare>"), std::string_view("<company name=\"x\">")}) {
    EXPECT_EQ(companies_json(parse_companies(reply)), "[]") << reply;
  }
}

TEST(ParseCompanies, JsonEscapesWhatJsonRequires) {
  Company c{"Tab\there \"q\" back\\slash \xE2\x82\xB9", "g", std::nullopt, std::nullopt};
  EXPECT_EQ(companies_json({c}),
            "[{\"name\":\"Tab\\there \\\"q\\\" back\\\\slash \xE2\x82\xB9\",\"guid\":\"g\","
            "\"gstin\":null,\"books_from\":null}]");
}

TEST(FirstTagText, OrderPrefixAndFirstElementOnly) {
  const std::array<std::string_view, 2> tags = {"GSTIN", "PARTYGSTIN"};
  struct Case {
    const char* stretch;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"<PARTYGSTIN>P</PARTYGSTIN><GSTIN>G</GSTIN>", "G"},    // list order, not text order
      {"<GSTINX>long</GSTIN>", "long"},                       // the tag name is a prefix
      {"<GSTIN></GSTIN><GSTIN>later</GSTIN>", std::nullopt},  // a later element is not read
      {"<GSTIN> </GSTIN><PARTYGSTIN> P </PARTYGSTIN>", "P"},  // empty moves to the next name
      {"<GSTIN>open", std::nullopt},
      {"<GSTIN", std::nullopt},
      {"<GSTIN>\xC2\xA0\xE3\x80\x80 v\xE2\x80\x83</GSTIN>", "v"},  // Unicode white space
      {"<GSTIN>&quot;a&amp;amp;b&quot;</GSTIN>", "\"a&amp;b\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_tag_text(c.stretch, tags), c.want) << c.stretch;
  }
}

TEST(XmlUnescape, OnePassFiveReferences) {
  const std::pair<const char*, const char*> cases[] = {
      {"&amp;&lt;&gt;&quot;&#39;", "&<>\"'"},
      {"&amp;lt;", "&lt;"},
      {"&apos;&#38;&#x27;&nbsp;", "&apos;&#38;&#x27;&nbsp;"},
      {"a & b &", "a & b &"},
      {"&&amp;", "&&"},
      {"&am", "&am"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(xml_unescape(in), out) << in;
}

}  // namespace
