// The HTTP client, through api_fetch and api_fetch_binary, against a loopback server that records
// the raw requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include <httplib.h>

#include "api_test_server.hpp"
#include "common/base64.hpp"
#include "lib/api_commands.hpp"
#include "lib/http_client.hpp"
#include "platform/bridge_message.hpp"
#include "server_start.hpp"
#include "temp_folder.hpp"

namespace {

using apitest::RawServer;
using apitest::Reply;
using apitest::reply;
using murva::Headers;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Loopback requests must not go to a proxy that the environment may name.
const bool kNoProxy = [] { return setenv("no_proxy", "127.0.0.1", 1) == 0; }();

// The failure text, or a text that no expected failure matches.
std::string failure(const murva::Result<std::string>& result) {
  return result ? "(succeeded) " + *result : result.error();
}

json parsed(const murva::Result<std::string>& result) {
  EXPECT_TRUE(result) << result.error();
  return result ? json::parse(*result) : json();
}

std::string unbase64(const json& text) {
  auto bytes = murva::decode_base64(text.get<std::string>());
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes ? *bytes : "";
}

std::string random_bytes(size_t size) {
  std::mt19937_64 random(20240611);
  std::string out(size, '\0');
  uint64_t bits = 0;
  for (size_t i = 0; i < size; ++i) {
    if (i % 8 == 0) bits = random();
    out[i] = static_cast<char>(bits >> (i % 8 * 8));
  }
  return out;
}

murva::Result<std::string> fetch(const std::string& method, const std::string& url,
                                 const Headers& headers = {},
                                 std::optional<std::string> body = std::nullopt) {
  return murva::api_fetch({method, url, headers, std::move(body)});
}

// The whole text that answers the page: its mark, then the record with the body's Base64 in
// place, for bodies at the edges of the encoding (a group of three bytes, full or not), every
// byte value, a body sent without its length, and one long enough to be read in pieces.
TEST(ApiFetch, TheAnswerTextCarriesTheBodyExactly) {
  std::string every_byte(256, '\0');
  for (int i = 0; i < 256; ++i) every_byte[i] = static_cast<char>(i);
  struct Case {
    const char* what;
    std::string body;
    bool announced = true;  // a Content-Length, or the body up to the connection's end
  };
  const Case cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"every byte value", every_byte},
      {"three groups less one byte", random_bytes(3 * 1000 - 1)},
      {"three groups", random_bytes(3 * 1000)},
      {"three groups and one byte", random_bytes(3 * 1000 + 1)},
      {"no length announced", random_bytes(70000), false},
      {"over the answer's piece", random_bytes(murva::platform::kAnswerPieceBytes / 4 * 3 + 2)},
  };
  for (const Case& c : cases) {
    RawServer server([&](const std::string&, size_t) {
      return c.announced ? reply(200, c.body, {"Content-Type: application/octet-stream"})
                         : Reply{"HTTP/1.1 200 X\r\nConnection: close\r\n\r\n" + c.body};
    });
    auto result = fetch("GET", server.url("/file"));
    ASSERT_TRUE(result) << c.what << ": " << result.error();
    const std::string text = murva::platform::bridge_answer(true, std::move(*result));
    ASSERT_EQ(text.substr(0, 1), "1") << c.what;
    const json record = json::parse(text.substr(1));
    nlohmann::ordered_json expected;
    expected["status"] = 200;
    expected["headers"] = record["headers"];
    expected["body_b64"] = murva::encode_base64(c.body);
    EXPECT_EQ(text, "1" + expected.dump()) << c.what;
    EXPECT_EQ(unbase64(record["body_b64"]), c.body) << c.what;
  }
}

TEST(ApiFetch, EveryStatusResolvesWithItsHeadersAndBody) {
  struct Case {
    int status;
    std::string body;
  };
  for (const Case& c : {Case{200, "{\"ok\":true}"}, Case{404, "not here"}, Case{500, ""}}) {
    RawServer server([&](const std::string&, size_t) { return reply(c.status, c.body); });
    json r = parsed(fetch("GET", server.url("/api/documents?page_size=100")));
    EXPECT_EQ(r["status"], c.status);
    EXPECT_EQ(unbase64(r["body_b64"]), c.body);
    EXPECT_EQ(r["body_b64"], murva::encode_base64(c.body));
    EXPECT_EQ(r["headers"]["content-length"], std::to_string(c.body.size()));
    ASSERT_EQ(server.requests().size(), 1U);
    EXPECT_THAT(server.requests()[0], ::testing::StartsWith("GET /api/documents?page_size=100 "));
  }
}

TEST(ApiFetch, ResponseHeadersKeepPrintableValuesAndTheLastOfARepeatedName) {
  RawServer server([](const std::string&, size_t) {
    return reply(200, "x",
                 {"Set-Cookie: a=1", "Set-Cookie: b=2",
                  "Content-Disposition: attachment; filename=\"caf\xc3\xa9.pdf\"", "X-Tab: a\tb",
                  "X-Empty:", "X-Mixed: kept", "X-Mixed: dropped\x7f", "X-Upper-CASE: v",
                  "X-Padded:   spaced out  "});
  });
  auto result = fetch("GET", server.url());
  json h = parsed(result)["headers"];
  EXPECT_EQ(h["set-cookie"], "b=2");
  EXPECT_FALSE(h.contains("content-disposition"));
  EXPECT_EQ(h["x-tab"], "a\tb");
  EXPECT_EQ(h["x-empty"], "");
  EXPECT_EQ(h["x-mixed"], "kept");
  EXPECT_EQ(h["x-upper-case"], "v");
  EXPECT_EQ(h["x-padded"], "spaced out");
  // Keys in the order status, headers, body_b64.
  EXPECT_THAT(*result,
              ::testing::MatchesRegex(R"(\{"status":200,"headers":\{.*\},"body_b64":"eA=="\})"));
}

TEST(ApiFetch, OnlyTheFinalResponseHeadCounts) {
  RawServer server([](const std::string& request, size_t) {
    if (request.rfind("GET /start ", 0) == 0) {
      return reply(302, "moved", {"Location: /end", "X-Hop: 1", "Set-Cookie: hop=1"});
    }
    return reply(200, "done", {"X-Final: 1"});
  });
  json r = parsed(fetch("GET", server.url("/start")));
  EXPECT_EQ(r["status"], 200);
  EXPECT_EQ(unbase64(r["body_b64"]), "done");
  EXPECT_EQ(r["headers"]["x-final"], "1");
  EXPECT_FALSE(r["headers"].contains("x-hop"));
  EXPECT_FALSE(r["headers"].contains("set-cookie"));
  EXPECT_EQ(server.requests().size(), 2U);
}

// Each redirect is judged as the first address was: the service's origin for api_fetch and
// api_multipart, the service or https for api_fetch_binary. A refused hop connects nowhere.
TEST(ApiRedirects, EveryHopIsHeldToTheCommandsRule) {
  RawServer foreign([](const std::string&, size_t) { return reply(200, "foreign"); });
  const std::string https_nowhere =
      "https://127.0.0.1:" + std::to_string(apitest::closed_port()) + "/doc.pdf";
  struct Case {
    const char* name;
    const char* command;
    int status;
    std::string location;  // relative to the service, or absolute
    std::string text;      // the rejection; empty: followed to the service's /end
  };
  RawServer service([](const std::string& request, size_t) {
    if (request.rfind("GET /end ", 0) == 0) return reply(200, "arrived");
    // /start/<status>/<location>
    const std::string path = request.substr(request.find(' ') + 1);
    const std::string rest = path.substr(7, path.find(' ') - 7);
    return reply(std::stoi(rest.substr(0, 3)), "", {"Location: " + rest.substr(4)});
  });
  const std::string localhost = "http://localhost:" + std::to_string(service.port()) + "/end";
  const std::vector<Case> cases = {
      {"same origin", "api_fetch", 302, "/end", ""},
      {"same origin, document", "api_fetch_binary", 301, service.url("/end"), ""},
      {"same origin, upload", "api_multipart", 303, "/end", ""},
      {"foreign origin", "api_fetch", 307, foreign.url("/x"),
       "error following redirect: url is not on the service: " + foreign.url("/x")},
      {"foreign origin, upload", "api_multipart", 308, foreign.url("/x"),
       "HTTP call to backend failed: error following redirect: url is not on the service: " +
           foreign.url("/x")},
      {"plain http off the service, document", "api_fetch_binary", 302, foreign.url("/x"),
       "HTTP call failed: error following redirect: url is neither on the service nor https: " +
           foreign.url("/x")},
      {"the service's port by another name", "api_fetch", 302, localhost,
       "error following redirect: url is not on the service: " + localhost},
      {"https storage, document: followed", "api_fetch_binary", 302, https_nowhere,
       "HTTP call failed: error sending request for url (" + https_nowhere + ")"},
      {"https storage, api_fetch", "api_fetch", 302, https_nowhere,
       "error following redirect: url is not on the service: " + https_nowhere},
      {"another scheme", "api_fetch", 301, "file:///etc/passwd",
       "error following redirect for url (file:///etc/passwd)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = service.url("/start/" + std::to_string(c.status) + "/" + c.location);
    json args = {{"url", url}, {"headers", {{"Authorization", "Bearer t"}}}};
    if (std::string_view(c.command) != "api_fetch_binary") args["method"] = "GET";
    if (std::string_view(c.command) == "api_multipart") args["parts"] = json::array();
    const size_t before = service.requests().size();
    auto answer = apitest::invoke(c.command, args, service.url(""));
    if (c.text.empty()) {
      ASSERT_TRUE(answer.ok) << answer.payload;
      const json r = json::parse(answer.payload);
      EXPECT_EQ(r["status"], 200);
      ASSERT_EQ(service.requests().size(), before + 2);
      EXPECT_THAT(service.requests().back(), HasSubstr("\r\nAuthorization: Bearer t\r\n"));
    } else {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.payload, c.text);
      EXPECT_EQ(service.requests().size(), before + 1);
    }
  }
  EXPECT_EQ(foreign.connections(), 0U);
}

// As fetch: a POST answered 301 or 302, and anything but GET or HEAD answered 303, goes on as a
// GET without its body and the fields that describe it; 307 and 308 keep method and body.
TEST(ApiRedirects, MethodAndBodyOnEachStatus) {
  struct Case {
    int status;
    std::string method;
    std::string next_method;
    bool keeps_body;
  };
  const std::vector<Case> cases = {
      {301, "POST", "GET", false},     {302, "POST", "GET", false}, {303, "POST", "GET", false},
      {307, "POST", "POST", true},     {308, "POST", "POST", true}, {301, "PUT", "PUT", true},
      {302, "DELETE", "DELETE", true}, {303, "PUT", "GET", false},  {303, "HEAD", "HEAD", false},
      {307, "PATCH", "PATCH", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    RawServer server([&](const std::string&, size_t index) {
      return index == 0 ? reply(c.status, "", {"Location: /next"}) : reply(200);
    });
    const bool head = c.method == "HEAD";
    json args = {{"method", c.method},
                 {"url", server.url("/first")},
                 {"headers", {{"Content-Type", "application/json"}, {"X-Keep", "1"}}}};
    if (!head) args["body"] = "{\"password\":\"p\"}";
    auto answer = apitest::invoke("api_fetch", args, server.url(""));
    ASSERT_TRUE(answer.ok) << answer.payload;
    ASSERT_EQ(server.requests().size(), 2U);
    auto [next_head, next_body] = apitest::split(server.requests()[1]);
    EXPECT_THAT(next_head, ::testing::StartsWith(c.next_method + " /next HTTP/1.1\r\n"));
    EXPECT_THAT(next_head, HasSubstr("\r\nX-Keep: 1\r\n"));
    EXPECT_EQ(next_body, c.keeps_body ? "{\"password\":\"p\"}" : "");
    EXPECT_EQ(next_head.find("Content-Type") != std::string::npos, c.next_method == c.method)
        << next_head;
    EXPECT_EQ(next_head.find("Content-Length") != std::string::npos, c.keeps_body) << next_head;
  }

  // An upload keeps its form on 307, the boundary included, and drops it on 303.
  for (int status : {307, 303}) {
    SCOPED_TRACE(status);
    RawServer server([&](const std::string&, size_t index) {
      return index == 0 ? reply(status, "", {"Location: /next"}) : reply(200);
    });
    const json parts = json::array({{{"kind", "text"}, {"name", "a"}, {"value", "1"}}});
    auto answer = apitest::invoke("api_multipart",
                                  {{"method", "POST"},
                                   {"url", server.url("/up")},
                                   {"headers", json::object()},
                                   {"parts", parts}},
                                  server.url(""));
    ASSERT_TRUE(answer.ok) << answer.payload;
    ASSERT_EQ(server.requests().size(), 2U);
    auto [first_head, first_body] = apitest::split(server.requests()[0]);
    auto [next_head, next_body] = apitest::split(server.requests()[1]);
    if (status == 307) {
      EXPECT_THAT(next_head, ::testing::StartsWith("POST /next "));
      EXPECT_EQ(next_body, first_body);
      const size_t at = first_head.find("boundary=");
      EXPECT_THAT(next_head, HasSubstr(first_head.substr(at, first_head.find("\r\n", at) - at)));
    } else {
      EXPECT_THAT(next_head, ::testing::StartsWith("GET /next "));
      EXPECT_EQ(next_body, "");
      EXPECT_THAT(next_head, Not(HasSubstr("multipart")));
    }
  }
}

// Fields that frame or route a request are the client's to write: from the page they could make
// its body read as a second request, or send it to another host.
TEST(ApiFetch, FramingHeadersFromThePageAreRefusedAndNothingIsSent) {
  RawServer server([](const std::string&, size_t) { return reply(200); });
  for (const std::string name :
       {"Host", "content-length", "Transfer-Encoding", "CONNECTION", "Upgrade", "te", "Trailer",
        "Expect", "Proxy-Authorization", "proxy-connection", "Proxy-"}) {
    SCOPED_TRACE(name);
    const json headers = {{"Accept", "*/*"}, {name, "x"}};
    const std::pair<const char*, json> calls[] = {
        {"api_fetch", {{"method", "POST"}, {"url", server.url()}, {"headers", headers}}},
        {"api_fetch_binary", {{"url", server.url()}, {"headers", headers}}},
        {"api_multipart",
         {{"method", "POST"},
          {"url", server.url()},
          {"headers", headers},
          {"parts", json::array()}}},
    };
    for (const auto& [command, args] : calls) {
      auto answer = apitest::invoke(command, args, server.url(""));
      EXPECT_FALSE(answer.ok) << command;
      EXPECT_EQ(answer.payload, "invalid args `headers` for command `" + std::string(command) +
                                    "`: invalid value: string " + json(name).dump() +
                                    ", expected a header that the client does not set itself");
    }
  }
  EXPECT_EQ(server.connections(), 0U);

  // Names that merely begin or end alike are the page's own.
  const json alike = {{"X-Host", "1"},
                      {"Hosts", "1"},
                      {"Proxy", "1"},
                      {"TE-Note", "1"},
                      {"Content-Length-Hint", "1"}};
  auto answer = apitest::invoke(
      "api_fetch", {{"method", "GET"}, {"url", server.url()}, {"headers", alike}}, server.url(""));
  ASSERT_TRUE(answer.ok) << answer.payload;
  for (const auto& [name, value] : alike.items()) {
    EXPECT_THAT(server.requests().at(0), HasSubstr("\r\n" + name + ": 1\r\n"));
  }
}

// What reaches the server for a method, the page's headers and a body.
TEST(ApiFetch, SendsTheRequestAsThePageWroteIt) {
  struct Case {
    std::string method;
    Headers headers;
    std::optional<std::string> body;
    std::vector<std::string> present;  // in the head (request line included)
    std::vector<std::string> absent;   // not in the head (case-insensitive)
  };
  const std::string big(2 * 1024 * 1024, 'b');
  const std::vector<Case> cases = {
      {"GET",
       {},
       std::nullopt,
       {"GET / HTTP/1.1\r\n", "\r\nAccept: */*\r\n"},
       {"user-agent", "content-length", "content-type", "expect"}},
      {"get", {}, std::nullopt, {"get / HTTP/1.1\r\n"}, {"content-length"}},
      {"M-SEARCH", {}, std::nullopt, {"M-SEARCH / HTTP/1.1\r\n"}, {}},
      {"POST",
       {{"Content-Type", "application/json"}, {"Authorization", "Bearer t0k"}},
       "{\"a\":1}",
       {"POST / HTTP/1.1\r\n", "\r\nContent-Type: application/json\r\n",
        "\r\nAuthorization: Bearer t0k\r\n", "\r\nContent-Length: 7\r\n"},
       {"expect", "x-www-form-urlencoded"}},
      {"POST", {}, "", {"\r\nContent-Length: 0\r\n"}, {"content-type"}},
      {"POST", {}, std::nullopt, {"POST / HTTP/1.1\r\n"}, {"content-length", "content-type"}},
      {"PUT",
       {{"Accept", "application/json"}, {"X-Tab", "a\tb"}, {"x-dup", "1"}, {"X-DUP", "2"}},
       "caf\xc3\xa9",
       {"PUT / HTTP/1.1\r\n", "\r\nAccept: application/json\r\n", "\r\nX-Tab: a\tb\r\n",
        "\r\nx-dup: 1\r\n", "\r\nX-DUP: 2\r\n", "\r\nContent-Length: 5\r\n"},
       {"*/*", "content-type"}},
      {"DELETE",
       {{"X-Empty", ""}, {"X-Obs", "caf\xc3\xa9"}},
       std::nullopt,
       {"DELETE / HTTP/1.1\r\n", "\r\nX-Empty:", "\r\nX-Obs: caf\xc3\xa9\r\n"},
       {}},
      {"PATCH", {}, big, {"\r\nContent-Length: 2097152\r\n"}, {"expect", "content-type"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    RawServer server([](const std::string&, size_t) { return reply(200); });
    EXPECT_EQ(parsed(fetch(c.method, server.url(), c.headers, c.body))["status"], 200);
    ASSERT_EQ(server.requests().size(), 1U);
    auto [head, body] = apitest::split(server.requests()[0]);
    for (const auto& text : c.present) EXPECT_THAT(head, HasSubstr(text));
    std::string lower_head = head;
    for (char& ch : lower_head)
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const auto& text : c.absent) EXPECT_THAT(lower_head, Not(HasSubstr(text)));
    EXPECT_EQ(body, c.body.value_or(""));
  }
}

TEST(ApiFetch, HeadReturnsWithoutWaitingForABody) {
  // The connection stays open after the head: a client expecting five body bytes would hang.
  RawServer server([](const std::string&, size_t) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Doc: 1\r\n\r\n", true};
  });
  json r = parsed(fetch("HEAD", server.url("/doc")));
  EXPECT_EQ(r["status"], 200);
  EXPECT_EQ(r["body_b64"], "");
  EXPECT_EQ(r["headers"]["content-length"], "5");
  EXPECT_THAT(server.requests().at(0), ::testing::StartsWith("HEAD /doc HTTP/1.1\r\n"));
}

TEST(ApiFetch, BodyAbsentNullOrEmptyThroughTheDispatcher) {
  struct Case {
    const char* name;
    json args;
    bool length_zero;
  };
  RawServer server([](const std::string&, size_t) { return reply(200); });
  const json base = {{"method", "POST"}, {"url", server.url()}, {"headers", json::object()}};
  json with_null = base;
  with_null["body"] = nullptr;
  json with_empty = base;
  with_empty["body"] = "";
  for (const Case& c : {Case{"absent", base, false}, Case{"null", with_null, false},
                        Case{"empty", with_empty, true}}) {
    SCOPED_TRACE(c.name);
    const size_t before = server.requests().size();
    auto answer = apitest::invoke("api_fetch", c.args, server.url());
    ASSERT_TRUE(answer.ok) << answer.payload;
    EXPECT_EQ(json::parse(answer.payload)["status"], 200);
    ASSERT_EQ(server.requests().size(), before + 1);
    auto [head, body] = apitest::split(server.requests().back());
    EXPECT_EQ(head.find("Content-Length: 0\r\n") != std::string::npos, c.length_zero) << head;
    EXPECT_EQ(body, "");
  }
}

TEST(ApiFetch, AnInvalidMethodOrHeaderFailsAndNothingIsSent) {
  RawServer server([](const std::string&, size_t) { return reply(200); });
  for (const std::string method : {"", "G T", "GET\n", "G\xc3\x89T", "GET/"}) {
    EXPECT_EQ(failure(fetch(method, server.url())), "invalid HTTP method") << method;
  }
  const std::vector<std::pair<std::string, std::string>> bad_headers = {
      {"X-Note", "a\nInjected: 1"},
      {"X-Note", "a\rb"},
      {"X-Note", "del\x7f"},
      {"X-Note", std::string("a\0b", 3)},
      {"X-Note", "bell\x07"},
      {"Bad Name", "v"},
      {"", "v"},
      {"X:Y", "v"},
      {"N\xc3\xa4me", "v"},
  };
  for (const auto& [name, value] : bad_headers) {
    SCOPED_TRACE(name + "=" + value);
    const Headers headers = {{"Accept", "*/*"}, {name, value}};
    EXPECT_EQ(failure(fetch("GET", server.url(), headers)), "builder error");
    EXPECT_EQ(failure(murva::api_fetch_binary(server.url(), headers)),
              "HTTP call failed: builder error");
    EXPECT_EQ(failure(murva::api_multipart({"POST", server.url(), headers, {}})),
              "HTTP call to backend failed: builder error");
  }
  EXPECT_EQ(server.connections(), 0U);
}

TEST(ApiFetch, ClientFailureTexts) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(apitest::closed_port());
  RawServer hangs_up([](const std::string&, size_t) { return Reply{""}; });
  struct Case {
    std::string url;
    std::string text;
  };
  const std::vector<Case> cases = {
      {closed + "/api/x", "error sending request for url (" + closed + "/api/x)"},
      {closed, "error sending request for url (" + closed + "/)"},
      {hangs_up.url("/x"), "error sending request for url (" + hangs_up.url("/x") + ")"},
      {"not a url", "builder error"},
      {"/api/documents", "builder error"},
      {"http://", "builder error"},
      {"ftp://127.0.0.1/x", "builder error for url (ftp://127.0.0.1/x)"},
      {"file:///etc/passwd", "builder error for url (file:///etc/passwd)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(failure(fetch("GET", c.url)), c.text);
    EXPECT_EQ(failure(murva::api_fetch_binary(c.url, {})), "HTTP call failed: " + c.text);
    EXPECT_EQ(failure(murva::api_multipart({"POST", c.url, {}, {}})),
              "HTTP call to backend failed: " + c.text);
  }
}

TEST(ApiFetch, FollowsTenRedirectsButNotEleven) {
  // /r<n> redirects to /r<n+1> until n reaches the hop count, which answers 200.
  for (int hops : {10, 11}) {
    SCOPED_TRACE(hops);
    RawServer server([hops](const std::string& request, size_t) {
      const int n = std::stoi(request.substr(request.find("/r") + 2));
      if (n < hops) return reply(302, "", {"Location: /r" + std::to_string(n + 1)});
      return reply(200, "arrived");
    });
    auto result = fetch("GET", server.url("/r0"));
    if (hops == 10) {
      json r = parsed(result);
      EXPECT_EQ(r["status"], 200);
      EXPECT_EQ(unbase64(r["body_b64"]), "arrived");
    } else {
      EXPECT_EQ(failure(result), "error following redirect for url (" + server.url("/r10") + ")");
      EXPECT_EQ(failure(murva::api_fetch_binary(server.url("/r0"), {})),
                "HTTP call failed: error following redirect for url (" + server.url("/r10") + ")");
    }
  }
}

TEST(ApiFetch, ARedirectThatCannotBeFollowedFails) {
  RawServer server([](const std::string& request, size_t) {
    const std::string to = request.substr(request.find(' ') + 2, request.find(' ', 4) - 5);
    return reply(301, "", {"Location: " + to});
  });
  // The request path names the redirect target.
  for (const std::string target : {"file:///etc/passwd", "ftp://127.0.0.1/x"}) {
    EXPECT_EQ(failure(fetch("GET", server.url("/" + target))),
              "error following redirect for url (" + target + ")");
  }
  EXPECT_EQ(failure(fetch("GET", server.url("/http://[::1"))),
            "error following redirect for url (" + server.url("/http://[::1") + ")");
}

TEST(ApiFetch, TheEnvironmentsProxyApplies) {
  RawServer proxy([](const std::string&, size_t) { return reply(200, "via proxy"); });
  ASSERT_EQ(setenv("http_proxy", proxy.url().c_str(), 1), 0);
  auto result = fetch("GET", "http://service.test/api/me");
  unsetenv("http_proxy");
  EXPECT_EQ(unbase64(parsed(result)["body_b64"]), "via proxy");
  EXPECT_THAT(proxy.requests().at(0), ::testing::StartsWith("GET http://service.test/api/me "));
}

TEST(ApiFetch, AnUntrustedCertificateIsRefused) {
  const std::string dir = test_temp::make_temp_folder("tls-").string();
  const std::string cert = dir + "/cert.pem";
  const std::string key = dir + "/key.pem";
  const std::string make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
      "-nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
      "-keyout " +
      key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  httplib::SSLServer server(cert.c_str(), key.c_str());
  std::atomic<int> served{0};
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("secret", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  if (!test_servers::wait_until_running(server)) {
    server.stop();
    thread.join();
    FAIL() << "the TLS server did not start";
  }
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  // Named, for the page to tell the user it is the connection's certificate.
  EXPECT_EQ(failure(fetch("GET", url)),
            "error sending request for url (" + url + "): certificate refused");
  server.stop();
  thread.join();
  EXPECT_EQ(served, 0);
  std::filesystem::remove_all(dir);
}

TEST(ApiFetch, ABodyCutShortIsAReadFailure) {
  RawServer server([](const std::string&, size_t) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b"};
  });
  const std::string text = "error reading response body for url (" + server.url() + ")";
  EXPECT_EQ(failure(fetch("GET", server.url())), text);
  EXPECT_EQ(failure(murva::api_fetch_binary(server.url(), {})), "read bytes: " + text);
  EXPECT_EQ(failure(murva::api_multipart({"POST", server.url(), {}, {}})),
            "read response: " + text);
}

TEST(HttpExchange, AStalledConnectionEndsWithTheStageItStalledIn) {
  const murva::http::Limits quick{.stall = std::chrono::milliseconds(300)};
  const Headers none;
  struct Case {
    Reply answer;
    murva::http::Stage stage;
    std::string phrase;
  };
  const std::vector<Case> cases = {
      {Reply{"", true}, murva::http::Stage::kSend, "error sending request"},
      {Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart", true}, murva::http::Stage::kBody,
       "error reading response body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phrase);
    RawServer server([&](const std::string&, size_t) { return c.answer; });
    auto result = murva::http::exchange({"GET", server.url(), none, std::nullopt}, quick);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().stage, c.stage);
    EXPECT_EQ(result.error().text, c.phrase + " for url (" + server.url() + ")");
  }
}

// Keepalive probes every second instead of after a minute; the no-progress guard as the
// program has it.
const murva::http::Limits kProbing{.keepalive_idle = std::chrono::seconds(1),
                                   .keepalive_interval = std::chrono::seconds(1)};

TEST(HttpExchange, APeerThatIsSlowButAliveIsWaitedFor) {
  const Headers none;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\n";
  // Silent for several rounds of probes: before the head, and between bytes of the body.
  const std::vector<Reply> answers = {
      Reply{.pause = std::chrono::milliseconds(3500), .later = head + "answered"},
      Reply{.bytes = head + "answ", .pause = std::chrono::milliseconds(3500), .later = "ered"},
  };
  for (const Reply& answer : answers) {
    RawServer server([&](const std::string&, size_t) { return answer; });
    auto result = murva::http::exchange({"GET", server.url(), none, std::nullopt}, kProbing);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->body, "answered");
  }
}

TEST(HttpExchange, APeerThatVanishedIsFoundByKeepalive) {
  if (!apitest::can_vanish()) GTEST_SKIP() << "dropping a connection silently needs CAP_NET_ADMIN";
  const Headers none;
  struct Case {
    Reply answer;
    murva::http::Stage stage;
    std::string phrase;
  };
  // Without probes both would wait for the ten-minute guard.
  const std::vector<Case> cases = {
      {Reply{.vanish = true}, murva::http::Stage::kSend, "error sending request"},
      {Reply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart", .vanish = true},
       murva::http::Stage::kBody, "error reading response body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phrase);
    RawServer server([&](const std::string&, size_t) { return c.answer; });
    auto result = murva::http::exchange({"GET", server.url(), none, std::nullopt}, kProbing);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().stage, c.stage);
    EXPECT_EQ(result.error().text, c.phrase + " for url (" + server.url() + ")");
  }
}

TEST(ApiFetchBinary, MimeStatusAndKeyOrder) {
  struct Case {
    std::optional<std::string> content_type;
    std::string mime;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "application/octet-stream"},
      {"application/pdf", "application/pdf"},
      {"text/csv; charset=utf-8", "text/csv; charset=utf-8"},
      {"application/p\xc3\xa9", "application/octet-stream"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type.value_or("(none)"));
    RawServer server([&](const std::string&, size_t) {
      std::vector<std::string> lines = {"X-Other: 1"};
      if (c.content_type) lines.push_back("Content-Type: " + *c.content_type);
      lines.push_back("Content-Type: text/second");
      if (!c.content_type) lines.pop_back();
      return reply(404, "%PDF", lines);
    });
    auto result = murva::api_fetch_binary(server.url("/doc.pdf"), {{"Authorization", "Bearer t"}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result,
              "{\"data_b64\":\"JVBERg==\",\"mime\":" + json(c.mime).dump() + ",\"status\":404}");
    EXPECT_THAT(server.requests().at(0), ::testing::StartsWith("GET /doc.pdf HTTP/1.1\r\n"));
    EXPECT_THAT(server.requests().at(0), HasSubstr("\r\nAuthorization: Bearer t\r\n"));
  }
}

TEST(ApiFetch, TenMebibyteBodyRoundTripsByteForByte) {
  const std::string document = random_bytes(10 * 1024 * 1024);
  RawServer server([&](const std::string&, size_t) {
    return reply(200, document, {"Content-Type: application/pdf"});
  });
  json r = parsed(fetch("GET", server.url("/big")));
  EXPECT_TRUE(unbase64(r["body_b64"]) == document);
  auto binary = murva::api_fetch_binary(server.url("/big"), {});
  json b = parsed(binary);
  EXPECT_TRUE(unbase64(b["data_b64"]) == document);
  EXPECT_EQ(b["mime"], "application/pdf");
}

}  // namespace
