// api_multipart: reading the parts, the strict Base64 decoder, media types, and the body on the
// wire read back at a loopback server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <regex>
#include <string>

#include "api_test_server.hpp"
#include "common/base64.hpp"
#include "lib/api_commands.hpp"
#include "lib/multipart.hpp"

namespace {

using apitest::RawServer;
using apitest::reply;
using murva::FilePart;
using murva::MultipartPart;
using murva::TextPart;
using nlohmann::json;
using namespace std::string_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The failure text, or a text that no expected failure matches.
std::string failure(const murva::Result<std::string>& result) {
  // A success gets a "(succeeded) " prefix, so it can never equal any expected error text.
  return result ? "(succeeded) " + *result : result.error();
}

// Runs during static initialization, before any test, so requests to the loopback server skip any
// proxy set in the environment.
const bool kNoProxy = [] { return setenv("no_proxy", "127.0.0.1", 1) == 0; }();

// Each 3-byte group becomes 4 characters. A final group of 1 byte gives 2 characters plus "==",
// and 2 bytes give 3 plus "=". "\xff\xfe\xfd" shows the standard alphabet's "/".
TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(murva::encode_base64(""), "");
  EXPECT_EQ(murva::encode_base64("A"), "QQ==");
  EXPECT_EQ(murva::encode_base64("AB"), "QUI=");
  EXPECT_EQ(murva::encode_base64("ABC"), "QUJD");
  EXPECT_EQ(murva::encode_base64("\xff\xfe\xfd"), "//79");
}

// Appending writes after the text already there, leaves it whole and says its length first.
TEST(Base64, AppendsAfterTheTextThere) {
  // base64_length(n) is 4 times n/3 rounded up, e.g. 4 bytes give 8 characters, and it matches
  // what append_base64 adds.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"A", "QQ=="}, {"AB", "QUI="}, {"ABC", "QUJD"}, {"ABCD", "QUJDRA=="}};
  for (const auto& [bytes, b64] : cases) {
    EXPECT_EQ(murva::base64_length(bytes.size()), b64.size()) << bytes;
    std::string out = "{\"body_b64\":\"";
    murva::append_base64(out, bytes);
    EXPECT_EQ(out, "{\"body_b64\":\"" + b64) << bytes;
    // The string must stay null-terminated after appending, so its data can still be read as a C
    // string.
    EXPECT_EQ(out.c_str()[out.size()], '\0') << bytes;
  }
}

// Every byte value at every place of a group, and every remainder: the strict decoder reads
// the encoder's text back.
TEST(Base64, TheDecoderReadsBackEveryByteAndRemainder) {
  std::string bytes;
  // Byte i is i/3 + 85*(i%3), truncated to a char. Each of the three places in a group thus runs
  // through all 256 values, e.g. i=4 gives 1+85=86 in the middle place.
  for (int i = 0; i < 3 * 256; ++i) bytes.push_back(static_cast<char>(i / 3 + i % 3 * 85));
  // The 768 bytes cut by 0, 1 or 2 leave a final group of 3, 2 or 1 bytes, giving texts ending in
  // no padding, "=" and "==".
  for (std::size_t cut = 0; cut < 3; ++cut) {
    const std::string part = bytes.substr(0, bytes.size() - cut);
    auto decoded = murva::decode_base64(murva::encode_base64(part));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, part) << cut;
  }
}

// The errors give a character's byte value and zero-based offset. A stray symbol is reported
// before a length fault, as "QQ===" shows. A length of 1 more than a multiple of 4 is an
// input-length error, while 2 or 3 more is missing padding. A final symbol whose unused low bits
// are set, as R in "QR==", is an invalid last symbol.
TEST(Base64, DecodesStrictlyAndNamesTheFirstFault) {
  struct Case {
    std::string text;
    std::string bytes_or_error;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"QUJD", "ABC", true},
      {"QUI=", "AB", true},
      {"QQ==", "A", true},
      {"//79QUJD",
       "\xff\xfe\xfd"
       "ABC",
       true},
      {"QUJ", "Invalid padding", false},  // the four-character text without its last one
      {"QQ=", "Invalid padding", false},
      {"QUJDQQ=", "Invalid padding", false},
      {"QU JD", "Invalid symbol 32, offset 2.", false},
      {"QU J", "Invalid symbol 32, offset 2.", false},
      {"QUJD\n", "Invalid symbol 10, offset 4.", false},
      {"QUJD\r\n", "Invalid symbol 13, offset 4.", false},
      {"Q=JD", "Invalid symbol 61, offset 1.", false},
      {"QUI=QUJD", "Invalid symbol 61, offset 3.", false},
      {"QQ===", "Invalid symbol 61, offset 2.", false},
      {"====", "Invalid symbol 61, offset 0.", false},
      {"QUJ-", "Invalid symbol 45, offset 3.", false},  // URL-safe alphabet
      {"QUJDR", "Invalid input length: 5", false},
      {"Q", "Invalid input length: 1", false},
      {"QR==", "Invalid last symbol 82, offset 1.", false},
      {"QUJ=", "Invalid last symbol 74, offset 2.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = murva::decode_base64(c.text);
    ASSERT_EQ(result.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *result : result.error(), c.bytes_or_error);
  }
}

// The type, subtype and parameter names are lower-cased, while parameter values keep their case
// and quoted values keep their escapes. A trailing ";" is kept. A missing type or subtype, a space
// before the slash, a parameter without "=" or value, an open quote, a line break, or an unquoted
// value with a space is refused.
TEST(Multipart, MediaTypesAreParsedAndLowerCased) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"application/pdf", "application/pdf"},
      {"Application/PDF", "application/pdf"},
      {"text/plain; Charset=UTF-8", "text/plain; charset=UTF-8"},
      {"text/plain;a=\"Quoted; \\\"value\\\"\"", "text/plain;a=\"Quoted; \\\"value\\\"\""},
      {"application/vnd.ms-excel;", "application/vnd.ms-excel;"},
      {"pdf", std::nullopt},
      {"", std::nullopt},
      {"text/", std::nullopt},
      {"/plain", std::nullopt},
      {"text /plain", std::nullopt},
      {"text/plain; charset", std::nullopt},
      {"text/plain; charset=", std::nullopt},
      {"text/plain; a=\"open", std::nullopt},
      {"text/plain\r\nX-Injected: 1", std::nullopt},
      {"text/plain; a=b c", std::nullopt},
  };
  for (const auto& [text, parsed] : cases) {
    EXPECT_EQ(murva::multipart::parse_media_type(text), parsed) << text;
  }
}

// A plain name is quoted, and so is one with a semicolon. A name with a space, non-ASCII bytes,
// "%", a quote, "/" or a line break goes as name*=utf-8'' with percent-escapes. A file name is
// always quoted, escaping quotes and backslashes with a backslash, keeping UTF-8 raw, and
// percent-encoding only CR and LF.
TEST(Multipart, DispositionEscapesNamesAndFileNames) {
  struct Case {
    std::string name;
    std::optional<std::string> filename;
    std::string header;
  };
  const std::vector<Case> cases = {
      {"file_id", std::nullopt, "form-data; name=\"file_id\""},
      {"my field", std::nullopt, "form-data; name*=utf-8''my%20field"},
      {"na\xc3\xafve", std::nullopt, "form-data; name*=utf-8''na%C3%AFve"},
      {"a%b\"c/d", std::nullopt, "form-data; name*=utf-8''a%25b%22c%2Fd"},
      {"x\r\nInjected: 1", std::nullopt, "form-data; name*=utf-8''x%0D%0AInjected:%201"},
      {"semi;colon", std::nullopt, "form-data; name=\"semi;colon\""},
      {"file", "say \"hi\".pdf", "form-data; name=\"file\"; filename=\"say \\\"hi\\\".pdf\""},
      {"file", "C:\\docs\\a.pdf", "form-data; name=\"file\"; filename=\"C:\\\\docs\\\\a.pdf\""},
      {"file",
       "caf\xc3\xa9 n\xc2\xb0"
       "1.pdf",
       "form-data; name=\"file\"; filename=\"caf\xc3\xa9 n\xc2\xb0"
       "1.pdf\""},
      {"file", "a.pdf\r\nContent-Type: text/html",
       "form-data; name=\"file\"; filename=\"a.pdf%0D%0AContent-Type: text/html\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    // disposition takes a pointer: null means no filename parameter at all.
    const std::string* filename = c.filename ? &*c.filename : nullptr;
    EXPECT_EQ(murva::multipart::disposition(c.name, filename), c.header);
  }
}

// A part is either an object tagged by "kind", with keys in any order and unknown keys ignored, or
// an array in field order. The array form is text with name and value, or file with name,
// filename, mime and data_b64. Empty data is allowed. The first faulty element decides the
// message, as the last fault shows. An array's length is counted after its kind, e.g. ["text","a"]
// has length 1 against the 2 expected.
TEST(Multipart, PartsAreReadInEitherFormWithTheReadersDescriptions) {
  const json good = json::parse(R"([
    {"kind": "file", "name": "file", "filename": "a.pdf", "mime": "application/pdf", "data_b64": "QUJD"},
    {"value": "v", "kind": "text", "name": "n", "filename": "ignored"},
    ["text", "n2", "v2"],
    ["file", "f", "b.bin", "application/octet-stream", ""]
  ])");
  auto parts = murva::read_multipart_parts(good);
  ASSERT_TRUE(parts) << parts.error();
  ASSERT_EQ(parts->size(), 4U);
  const auto& file = std::get<FilePart>((*parts)[0]);
  EXPECT_EQ(file.filename, "a.pdf");
  EXPECT_EQ(file.data_b64, "QUJD");
  EXPECT_EQ(std::get<TextPart>((*parts)[1]).value, "v");
  EXPECT_EQ(std::get<TextPart>((*parts)[2]).name, "n2");
  EXPECT_EQ(std::get<FilePart>((*parts)[3]).mime, "application/octet-stream");
  EXPECT_TRUE(murva::read_multipart_parts(json::array())->empty());

  const std::vector<std::pair<std::string, std::string>> faults = {
      {R"({"kind": "text"})", "invalid type: map, expected a sequence"},
      {R"("parts")", "invalid type: string \"parts\", expected a sequence"},
      {R"([5])", "invalid type: integer `5`, expected internally tagged enum MultipartPart"},
      {R"([null])", "invalid type: null, expected internally tagged enum MultipartPart"},
      {R"([{"name": "a", "value": "b"}])", "missing field `kind`"},
      {R"([{"kind": 1, "name": "a"}])", "invalid type: integer `1`, expected variant identifier"},
      {R"([{"kind": "TEXT", "name": "a", "value": "b"}])",
       "unknown variant `TEXT`, expected `text` or `file`"},
      {R"([{"kind": "file", "name": "f", "filename": "x", "data_b64": ""}])",
       "missing field `mime`"},
      {R"([{"kind": "text", "name": "a", "value": null}])",
       "invalid type: null, expected a string"},
      {R"([{"kind": "text", "name": "a", "value": 3.5}])",
       "invalid type: floating point `3.5`, expected a string"},
      {R"([[]])", "missing field `kind`"},
      {R"([[true, "a", "b"]])", "invalid type: boolean `true`, expected variant identifier"},
      {R"([["text", "a"]])",
       "invalid length 1, expected struct variant MultipartPart::Text with 2 elements"},
      {R"([["file", "a", "b", "c", "d", "e"]])",
       "invalid length 5, expected struct variant MultipartPart::File with 4 elements"},
      {R"([["text", "a", {}]])", "invalid type: map, expected a string"},
      {R"([["text", "a", "b"], {"kind": "text"}, 7])", "missing field `name`"},
  };
  for (const auto& [text, description] : faults) {
    SCOPED_TRACE(text);
    auto result = murva::read_multipart_parts(json::parse(text));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), description);
  }
}

// The boundary must be four groups of 16 lowercase hex digits joined by "-", in a header spelled
// "Content-Type"; if it is not found, the test fails and "" is returned.
std::string boundary_of(const std::string& head) {
  std::smatch m;
  const std::regex content_type(
      "\r\nContent-Type: multipart/form-data; boundary=([0-9a-f]{16}(-[0-9a-f]{16}){3})\r\n");
  EXPECT_TRUE(std::regex_search(head, m, content_type)) << head;
  return m.size() > 1 ? m[1].str() : "";
}

// The search restarts one past each hit, so overlapping occurrences are counted too.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The reply is reported as JSON holding the status, the header names lower-cased and the body in
// Base64. In the request, the caller's own content type is replaced by the multipart one, the
// file's media type is lower-cased, and no Expect header is sent. The body's framing is CRLF
// throughout, with a closing "--" after the last boundary.
TEST(ApiMultipart, ThreePartUploadArrivesByteForByte) {
  RawServer server([](const std::string&, size_t) {
    return reply(201, "{\"id\":7}", {"Content-Type: application/json"});
  });
  const std::string pdf = "%PDF-1.4\n\x00\xff\xfe binary"s;
  const std::vector<MultipartPart> parts = {
      FilePart{"file", "Debit \"note\" caf\xc3\xa9.pdf", "Application/PDF",
               murva::encode_base64(pdf)},
      TextPart{"file_id", "1AbC-drive"},
      TextPart{"file_name", "Debit note.pdf"},
  };
  const murva::Headers headers = {{"content-TYPE", "multipart/form-data"},
                                  {"Authorization", "Bearer t0k"}};
  auto result = murva::api_multipart({"POST", server.url("/api/documents/upload"), headers, parts});
  ASSERT_TRUE(result) << result.error();
  json r = json::parse(*result);
  EXPECT_EQ(r["status"], 201);
  EXPECT_EQ(r["headers"]["content-type"], "application/json");
  EXPECT_EQ(r["body_b64"], murva::encode_base64("{\"id\":7}"));

  ASSERT_EQ(server.requests().size(), 1U);
  auto [head, body] = apitest::split(server.requests()[0]);
  EXPECT_THAT(head, ::testing::StartsWith("POST /api/documents/upload HTTP/1.1\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nAuthorization: Bearer t0k\r\n"));
  // Leaving out the leading "C" lets both spellings match, so exactly one content-type header is
  // left, whatever its case.
  EXPECT_EQ(count(head, "ontent-Type:") + count(head, "ontent-TYPE:"), 1U) << head;
  EXPECT_THAT(head, Not(HasSubstr("Expect:")));
  const std::string b = boundary_of(head);
  const std::string expected =
      "--" + b + "\r\n" +
      "Content-Disposition: form-data; name=\"file\"; filename=\"Debit \\\"note\\\" "
      "caf\xc3\xa9.pdf\"\r\n" +
      "Content-Type: application/pdf\r\n\r\n" + pdf + "\r\n" + "--" + b + "\r\n" +
      "Content-Disposition: form-data; name=\"file_id\"\r\n\r\n1AbC-drive\r\n" + "--" + b + "\r\n" +
      "Content-Disposition: form-data; name=\"file_name\"\r\n\r\nDebit note.pdf\r\n" + "--" + b +
      "--\r\n";
  EXPECT_EQ(body, expected);
  EXPECT_THAT(head, HasSubstr("\r\nContent-Length: " + std::to_string(expected.size()) + "\r\n"));
}

// No parts give Content-Length 0 and a body with no boundary lines at all, yet the caller's
// content type is still dropped and each call picks a new boundary.
TEST(ApiMultipart, EmptyPartsSendAnEmptyBodyWithAFreshBoundary) {
  RawServer server([](const std::string&, size_t) { return reply(200); });
  for (int i = 0; i < 2; ++i) {
    auto result = murva::api_multipart({"PUT", server.url(), {{"Content-Type", "text/plain"}}, {}});
    ASSERT_TRUE(result) << result.error();
  }
  ASSERT_EQ(server.requests().size(), 2U);
  auto [head0, body0] = apitest::split(server.requests()[0]);
  auto [head1, body1] = apitest::split(server.requests()[1]);
  EXPECT_THAT(head0, ::testing::StartsWith("PUT / HTTP/1.1\r\n"));
  EXPECT_THAT(head0, HasSubstr("\r\nContent-Length: 0\r\n"));
  EXPECT_THAT(head0, Not(HasSubstr("text/plain")));
  EXPECT_EQ(body0, "");
  EXPECT_NE(boundary_of(head0), boundary_of(head1));
}

// Parts are checked one at a time in list order, each part's data before its media type, and all
// parts before the method. "NOT A METHOD" fails on its bad data, and the fourth case reports the
// second part's media type before the third part's data. The connection count at the end shows
// none of these calls reached the server.
TEST(ApiMultipart, BadPartsAndMethodsFailInOrderAndNothingIsSent) {
  RawServer server([](const std::string&, size_t) { return reply(200); });
  const auto file = [](std::string mime, std::string data) {
    return FilePart{"file", "a.pdf", std::move(mime), std::move(data)};
  };
  struct Case {
    std::string method;
    std::vector<MultipartPart> parts;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"NOT A METHOD", {file("application/pdf", "QUJ")}, "bad base64: Invalid padding"},
      {"POST", {file("application/pdf", "QU JD")}, "bad base64: Invalid symbol 32, offset 2."},
      {"POST", {file("pdf", "QUJD")}, "bad mime: builder error"},
      {"POST",
       {TextPart{"a", "b"}, file("pdf", "QUJD"), file("application/pdf", "!")},
       "bad mime: builder error"},
      {"", {TextPart{"a", "b"}, file("application/pdf", "")}, "invalid HTTP method"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(failure(murva::api_multipart({c.method, server.url(), {}, c.parts})), c.text);
  }
  // A part the reader refuses never reaches the command.
  auto answer =
      apitest::invoke("api_multipart",
                      {{"method", "POST"},
                       {"url", server.url()},
                       {"headers", json::object()},
                       {"parts", json::parse(R"([{"kind": "TEXT", "name": "a", "value": "b"}])")}},
                      server.url());
  EXPECT_FALSE(answer.ok);
  EXPECT_THAT(answer.payload, HasSubstr("`parts`"));
  EXPECT_THAT(answer.payload, HasSubstr("unknown variant `TEXT`, expected `text` or `file`"));
  EXPECT_EQ(server.connections(), 0U);
}

// The body as Node's own form-data parser reads it (formdata.js): the JSON it prints.
json parsed_by_node(const std::string& request) {
  auto [head, body] = apitest::split(request);
  const std::string type = "multipart/form-data; boundary=" + boundary_of(head);
  // Both arguments are of Base64 letters, hex digits, "-", ";", "=" and spaces only.
  const std::string command =
      "node '" MURVA_FORMDATA_SCRIPT "' '" + type + "' '" + murva::encode_base64(body) + "'";
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return json{{"error", "node did not start"}};
  std::string text;
  std::array<char, 4096> buffer{};
  for (size_t n; (n = fread(buffer.data(), 1, buffer.size(), out)) > 0;)
    text.append(buffer.data(), n);
  const int status = pclose(out);
  if (status != 0) return json{{"error", "node exited with " + std::to_string(status)}};
  return json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// The shape in which the script prints a file field, with its contents in Base64 so binary bytes
// compare exactly.
json node_file(const std::string& filename, const std::string& type, const std::string& data) {
  return {{"filename", filename}, {"type", type}, {"b64", murva::encode_base64(data)}};
}

TEST(ApiMultipart, NodesOwnParserReadsTheUploadsAsSent) {
  RawServer server([](const std::string&, size_t) { return reply(200); });
  // Each send posts the parts and hands the last request the server saw to Node's parser.
  const auto send = [&](std::vector<MultipartPart> parts) {
    auto result = murva::api_multipart({"POST", server.url(), {}, std::move(parts)});
    EXPECT_TRUE(result) << result.error();
    return parsed_by_node(server.requests().back());
  };
  // Content that looks like the form's own framing is no end of it.
  const std::string pdf = "%PDF-1.4\r\n--\r\n\x00\xff\r\n\r\n--x--"s;

  // The client's uploads: the debit-note PDF, and a Drive import with its text fields.
  EXPECT_EQ(send({FilePart{"file", "DN-2041 caf\xc3\xa9.pdf", "Application/PDF",
                           murva::encode_base64(pdf)},
                  TextPart{"file_id", "1AbC-drive"}, TextPart{"file_name", "n\xc2\xb0 7.pdf"},
                  TextPart{"modified_time", ""}}),
            json::parse(R"([["file", )" +
                        node_file("DN-2041 caf\xc3\xa9.pdf", "application/pdf", pdf).dump() +
                        R"(], ["file_id", "1AbC-drive"], ["file_name", "n\u00b0 7.pdf"],
                        ["modified_time", ""]])"));
  // Line breaks in a file name go percent-encoded, as browsers send them: read back as they were.
  EXPECT_EQ(send({FilePart{"file", "a.pdf\r\nContent-Type: text/html", "application/pdf", ""}}),
            json::array({json::array(
                {"file", node_file("a.pdf\r\nContent-Type: text/html", "application/pdf", "")})}));

  // Where the writer keeps its own escapes, Node's parser reads the form as browsers write it (a
  // quote as %22, a backslash as it is, a field name always quoted) and disagrees: a quote in a
  // file name, sent as \", makes it refuse the whole body; a backslash, sent as \\, reads as
  // two; a field name sent as name*=utf-8''... makes it refuse the body.
  const json refused = {{"error", "Failed to parse body as FormData."}};
  EXPECT_EQ(send({FilePart{"file", "say \"hi\".pdf", "application/pdf", ""}}), refused);
  EXPECT_EQ(send({FilePart{"file", "C:\\docs\\a.pdf", "application/pdf", ""}}),
            json::array(
                {json::array({"file", node_file("C:\\\\docs\\\\a.pdf", "application/pdf", "")})}));
  EXPECT_EQ(send({TextPart{"my field", "x"}}), refused);
}

// The fixed seed makes the data the same on every run. 10 MiB is 10485760 bytes, a multiple of 8,
// so each 8-byte copy stays inside the string. A 413 reply still comes back as a result with its
// status, not as a failure.
TEST(ApiMultipart, TenMebibyteFileArrivesWholeAndA413Resolves) {
  std::mt19937_64 random(7);
  std::string data(10 * 1024 * 1024, '\0');
  for (size_t i = 0; i < data.size(); i += 8) {
    const uint64_t bits = random();
    std::memcpy(&data[i], &bits, 8);
  }
  RawServer server([](const std::string&, size_t) { return reply(413, "too large"); });
  auto result = murva::api_multipart(
      {"POST",
       server.url(),
       {},
       {FilePart{"file", "big.bin", "application/octet-stream", murva::encode_base64(data)}}});
  ASSERT_TRUE(result) << result.error();
  json r = json::parse(*result);
  EXPECT_EQ(r["status"], 413);
  EXPECT_EQ(r["body_b64"], murva::encode_base64("too large"));
  auto [head, body] = apitest::split(server.requests().at(0));
  const std::string b = boundary_of(head);
  const std::string prefix =
      "--" + b +
      "\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"big.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string suffix = "\r\n--" + b + "--\r\n";
  // The body is checked as prefix, data and suffix, so any extra or missing byte fails on the size
  // before the contents are compared.
  ASSERT_EQ(body.size(), prefix.size() + data.size() + suffix.size());
  EXPECT_EQ(body.substr(0, prefix.size()), prefix);
  // compare is used instead of EXPECT_EQ so that a mismatch does not print ten mebibytes of data.
  EXPECT_TRUE(body.compare(prefix.size(), data.size(), data) == 0);
  EXPECT_EQ(body.substr(prefix.size() + data.size()), suffix);
}

}  // namespace
