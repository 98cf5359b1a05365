// The sign-in listener's judgement of one request, apart from any socket.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "oauth/listener_request.hpp"

namespace {

using namespace murva::oauth;

constexpr const char* kAuthority = "127.0.0.1:40123";
constexpr const char* kState = "Zm9yLXRoaXMtc2lnbi1pbi1vbmx5LWFuZC1ub3QtYW5vdGhlcg";

// host_header reads only the header lines between the request line and the first empty line. It
// matches the name in any case and trims spaces and tabs around the value. It takes bare LF line
// ends and a head that never reaches its empty line. It yields nothing when Host appears twice,
// appears only inside a longer name, appears after the empty line, or when the only line is the
// request line.
TEST(ListenerRequest, HostHeaderIsTheOneHostOfTheHead) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", "127.0.0.1:1"},
      {"GET / HTTP/1.1\r\nUser-Agent: x\r\nhOsT:\t a:1 \t\r\n\r\n", "a:1"},
      {"GET / HTTP/1.1\nHost: a:1\n\n", "a:1"},
      {"GET / HTTP/1.1\r\nHost: a:1", "a:1"},  // a head cut short still names it
      {"GET / HTTP/1.1\r\nHost: a:1\r\nHost: a:1\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nX-Host: a:1\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\n\r\nHost: a:1\r\n", std::nullopt},  // in the body
      {"Host: a:1\r\n\r\n", std::nullopt},                    // the request line is no header
      {"", std::nullopt},
  };
  for (const auto& [text, host] : cases) {
    const auto found = host_header(text);
    // Whatever host_header returns is turned into an owned optional string, so a found value and
    // an absence both compare directly with the expected column; the request text is printed on a
    // mismatch.
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, host) << text;
  }
}

// A head is complete only once an empty line ends it, in CRLF or bare LF form; without it, or on
// empty input, the caller must keep reading.
TEST(ListenerRequest, TheHeadIsCompleteAtItsEmptyLine) {
  EXPECT_TRUE(request_head_complete("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_TRUE(request_head_complete("GET / HTTP/1.1\nHost: a\n\n"));
  EXPECT_FALSE(request_head_complete("GET / HTTP/1.1\r\nHost: a\r\n"));
  EXPECT_FALSE(request_head_complete(""));
}

// Each case is built into a full request below. The Host must equal the listener's own authority
// exactly. If it does not, the request is refused whatever its path or query, including
// "localhost" and the address without its port. With the right Host, a GET whose query carries
// exactly the expected state finishes, taking code and error percent-decoded ("4%2F0A" becomes
// "4/0A"). A bare "GET /" starts, and everything else is passed over. A state key in capitals, an
// empty state, or a state one character longer or different is not the state.
TEST(ListenerRequest, OnlyAGetWithTheStateForTheListenersOwnAddressEndsTheSignIn) {
  struct Case {
    const char* name;
    std::string target;  // after the method, up to " HTTP/1.1"
    std::string method = "GET";
    std::string host = kAuthority;
    // No default: every case names its expected action.
    ListenerAction action;
    std::optional<std::string> code = std::nullopt;
    std::optional<std::string> error = std::nullopt;
  };
  const std::string state = kState;
  // The state is spliced in whole, altered in its first character, escaped in its first character,
  // or extended, so only an exact match after percent-decoding counts.
  const Case cases[] = {
      {"the redirect", "/?code=4%2F0A&state=" + state, "GET", kAuthority, ListenerAction::kFinish,
       "4/0A"},
      {"the redirect, state first", "/?state=" + state + "&scope=email&code=c", "GET", kAuthority,
       ListenerAction::kFinish, "c"},
      {"an error with the state", "/?error=access_denied&state=" + state, "GET", kAuthority,
       ListenerAction::kFinish, std::nullopt, "access_denied"},
      {"the state alone", "/?state=" + state, "GET", kAuthority, ListenerAction::kFinish},
      {"the state escaped", "/?code=c&state=%5A" + state.substr(1), "GET", kAuthority,
       ListenerAction::kFinish, "c"},  // "Z" is %5A
      {"a code without a state", "/?code=c", "GET", kAuthority, ListenerAction::kPass},
      {"a wrong state", "/?code=c&state=x" + state.substr(1), "GET", kAuthority,
       ListenerAction::kPass},
      {"a longer state", "/?code=c&state=" + state + "x", "GET", kAuthority, ListenerAction::kPass},
      {"an empty state", "/?code=c&state=", "GET", kAuthority, ListenerAction::kPass},
      {"the state's key in capitals", "/?code=c&State=" + state, "GET", kAuthority,
       ListenerAction::kPass},
      {"a post with the state", "/?code=c&state=" + state, "POST", kAuthority,
       ListenerAction::kPass},
      {"a favicon", "/favicon.ico", "GET", kAuthority, ListenerAction::kPass},
      {"a bare GET /", "/", "GET", kAuthority, ListenerAction::kStart},
      {"a bare HEAD /", "/", "HEAD", kAuthority, ListenerAction::kPass},
      {"GET / with a query", "/?", "GET", kAuthority, ListenerAction::kPass},
      {"the start for another host", "/", "GET", "pages.example:40123", ListenerAction::kRefuse},
      {"the redirect for localhost", "/?code=c&state=" + state, "GET", "localhost:40123",
       ListenerAction::kRefuse},
      {"the redirect for another port", "/?code=c&state=" + state, "GET", "127.0.0.1:40124",
       ListenerAction::kRefuse},
      {"the address without its port", "/", "GET", "127.0.0.1", ListenerAction::kRefuse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string request =
        c.method + " " + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\nAccept: */*\r\n\r\n";
    const ListenerDecision decision = decide_listener_request(request, kAuthority, state);
    EXPECT_EQ(decision.action, c.action);
    EXPECT_EQ(decision.code, c.code);
    EXPECT_EQ(decision.error, c.error);
  }
  // Empty input is dropped rather than refused: there is no request to judge at all.
  EXPECT_EQ(decide_listener_request("", kAuthority, state).action, ListenerAction::kDrop);
  // A request without a Host says nothing of where it was meant to go.
  EXPECT_EQ(decide_listener_request("GET /?code=c&state=" + state + " HTTP/1.1\r\n\r\n", kAuthority,
                                    state)
                .action,
            ListenerAction::kRefuse);
}

}  // namespace
