// The desktop sign-in against a fake browser that plays Google's redirect to the loopback
// listener.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "oauth/google_oauth.hpp"
#include "platform/open_url.hpp"
#include "temp_folder.hpp"

namespace {

using murva::oauth::google_oauth;
using murva::oauth::OauthFlowSettings;
using murva::oauth::run_google_oauth;

constexpr const char* kAnswerPage =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/html\r\n"
    "Content-Length: 178\r\n"
    "Connection: close\r\n"
    "\r\n"
    "<html><body style='font-family:sans-serif;text-align:center;padding:64px'><h2>Murva "
    "AI</h2><p>You're signed in \xE2\x80\x94 you can close this tab and return to the "
    "app.</p></body></html>";

// The user's runtime folder for this test program: private, as a session's is. The sign-in
// writes nothing there (nor anywhere else).
struct RuntimeFolder {
  std::string path;
  RuntimeFolder() {
    path = test_temp::make_temp_folder("oauth-").string();
    ::setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
  }
  ~RuntimeFolder() { std::filesystem::remove_all(path); }
};
const RuntimeFolder kRuntime;

// The user's desktop, as far as web addresses go: its handler for them is the stand-in browser
// (stand_in_browser.js), which writes its command line to the file named here.
struct DesktopHandler {
  std::string path;
  std::string argv_file;
  DesktopHandler() {
    path = test_temp::make_temp_folder("desktop-").string();
    std::filesystem::create_directories(path + "/data/applications");
    std::filesystem::create_directories(path + "/config");
    std::ofstream(path + "/data/applications/murva-stand-in-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Stand-in browser\nExec=\"" MURVA_NODE_PROGRAM
           "\" \"" MURVA_STAND_IN_BROWSER
           "\" %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
    std::ofstream(path + "/config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=murva-stand-in-browser.desktop\n"
           "x-scheme-handler/https=murva-stand-in-browser.desktop\n";
    argv_file = path + "/argv.json";
    // Before GLib first reads them.
    ::setenv("XDG_DATA_HOME", (path + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (path + "/config").c_str(), 1);
    ::setenv("MURVA_STAND_IN_ARGV", argv_file.c_str(), 1);
  }
  ~DesktopHandler() { std::filesystem::remove_all(path); }
};
const DesktopHandler kDesktop;

// The listener's port in the start address ("http://127.0.0.1:<port>/") or in an authorization
// URL's redirect_uri.
int port_of(const std::string& url) {
  for (const std::string marker : {"http://127.0.0.1:", "redirect_uri=http%3A%2F%2F127.0.0.1%3A"}) {
    const std::size_t at = url.find(marker);
    if (at != std::string::npos) return std::stoi(url.substr(at + marker.size()));
  }
  return -1;
}

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the other end wrote before closing the connection.
std::string read_all(int fd) {
  std::string received;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) received.append(buffer, n);
  return received;
}

// The Location of a redirect's head; empty when there is none.
std::string location_of(const std::string& answer) {
  const std::string marker = "\r\nLocation: ";
  const std::size_t at = answer.find(marker);
  if (at == std::string::npos) return "";
  const std::size_t from = at + marker.size();
  return answer.substr(from, answer.find("\r\n", from) - from);
}

// The state an authorization URL carries; empty when it has none.
std::string state_of(const std::string& url) {
  const std::string marker = "&state=";
  const std::size_t at = url.find(marker);
  if (at == std::string::npos) return "";
  const std::size_t from = at + marker.size();
  return url.substr(from, url.find('&', from) - from);
}

// A request template's {host} ("127.0.0.1:<port>"), {port} and {state} filled in.
std::string fill(std::string text, int port, const std::string& state) {
  const std::pair<std::string, std::string> marks[] = {
      {"{host}", "127.0.0.1:" + std::to_string(port)},
      {"{port}", std::to_string(port)},
      {"{state}", state}};
  for (const auto& [mark, value] : marks) {
    for (std::size_t at; (at = text.find(mark)) != std::string::npos;) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

// One request on a connection of its own, and everything the listener answered before closing.
std::string request_once(int port, const std::string& request) {
  const int fd = connect_to(port);
  if (fd < 0) return "(refused)";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer = read_all(fd);
  ::close(fd);
  return answer;
}

// Plays the browser, and Google's part in it, over HTTP alone: it asks for the address it is
// given, takes the redirect to the authorization URL, and then sends what Google's redirect
// would make it send to the listener (`request`, filled in as `fill` does). On a thread of its
// own, as the flow waits for it; `before_start` and `after_start` run there too, with the port
// and (after the start) the state, for whatever else reaches the listener meanwhile.
struct FakeBrowser {
  enum class Mode { kSend, kStayAway, kStartOnly };
  Mode mode = Mode::kSend;
  std::string request = "GET /?code=mine&state={state} HTTP/1.1\r\nHost: {host}\r\n\r\n";
  std::function<void(int port)> before_start;
  std::function<void(int port, const std::string& state)> after_start;
  std::vector<std::string> opened;  // as handed to the browser
  std::vector<std::string> urls;    // the authorization URLs the start address sent it to
  std::string start_answer;         // the start address's whole answer
  int fd = -1;
  std::thread playing;

  ~FakeBrowser() {
    finish();
    if (fd >= 0) ::close(fd);
  }

  void finish() {
    if (playing.joinable()) playing.join();
  }

  void play(const std::string& address) {
    const int port = port_of(address);
    if (before_start) before_start(port);
    start_answer =
        request_once(port, "GET / HTTP/1.1\r\nHost: " + address.substr(7, address.size() - 8) +
                               "\r\nUser-Agent: stand-in\r\n\r\n");
    const std::string url = location_of(start_answer);
    urls.push_back(url);
    if (mode == Mode::kStartOnly) return;
    if (after_start) after_start(port, state_of(url));
    fd = connect_to(port_of(url));
    if (fd < 0) return;
    const std::string filled = fill(request, port, state_of(url));
    (void)::send(fd, filled.data(), filled.size(), MSG_NOSIGNAL);
  }

  OauthFlowSettings settings(std::chrono::milliseconds wait = std::chrono::seconds(300)) {
    return {.launch_browser = [this](const std::string& address) -> murva::Result<void> {
              opened.push_back(address);
              if (mode != Mode::kStayAway)
                playing = std::thread([this, address] { play(address); });
              return {};
            },
            .wait = wait};
  }

  // Everything the listener wrote to the redirect's connection before closing it.
  std::string answer() {
    finish();
    return fd < 0 ? "" : read_all(fd);
  }

  // The authorization URL the browser was sent on to.
  std::string url() {
    finish();
    return urls.empty() ? "" : urls[0];
  }
};

std::string base64_url(const unsigned char* bytes, std::size_t size) {
  std::string text(sodium_base64_encoded_len(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), 0);
  sodium_bin2base64(text.data(), text.size(), bytes, size,
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  text.pop_back();
  return text;
}

bool url_safe_alphabet(const std::string& text) {
  return text.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

TEST(OauthFlow, AuthorizationUrlCarriesEncodedParametersInOrderWithMatchingChallenge) {
  ASSERT_GE(sodium_init(), 0);
  FakeBrowser browser;
  browser.request = "GET /?code=4%2F0Ab&state={state} HTTP/1.1\r\nHost: {host}\r\n\r\n";
  auto result = run_google_oauth("123-abc+x y.apps.googleusercontent.com",
                                 "openid email https://www.googleapis.com/auth/drive.readonly",
                                 browser.settings());
  ASSERT_TRUE(result) << result.error();
  browser.finish();
  ASSERT_EQ(browser.urls.size(), 1u);
  const int port = port_of(browser.urls[0]);
  EXPECT_EQ(result->redirect_uri, "http://127.0.0.1:" + std::to_string(port));

  const std::string& verifier = result->code_verifier;
  EXPECT_EQ(verifier.size(), 86u);
  EXPECT_TRUE(url_safe_alphabet(verifier)) << verifier;
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()),
                     verifier.size());
  const std::string challenge = base64_url(digest, sizeof digest);
  ASSERT_EQ(challenge.size(), 43u);
  const std::string state = state_of(browser.urls[0]);
  EXPECT_EQ(state.size(), 43u);  // 32 random bytes
  EXPECT_TRUE(url_safe_alphabet(state)) << state;

  EXPECT_EQ(browser.urls[0],
            "https://accounts.google.com/o/oauth2/v2/auth"
            "?client_id=123-abc%2Bx%20y.apps.googleusercontent.com"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                std::to_string(port) +
                "&response_type=code"
                "&scope=openid%20email%20https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.readonly"
                "&code_challenge=" +
                challenge + "&code_challenge_method=S256&access_type=offline" +
                "&prompt=select_account%20consent&state=" + state);

  // Each sign-in has its own verifier, state and listener.
  FakeBrowser again;
  auto second = run_google_oauth("id", "openid", again.settings());
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(second->code_verifier, verifier);
  EXPECT_NE(state_of(again.url()), state);
}

struct RedirectCase {
  const char* name;
  std::string request;
  std::optional<std::string> code;  // expected code, or
  std::string error;                // the expected failure text
};

// The redirect with the sign-in's state ends it, whatever else it holds, with the same page.
TEST(OauthFlow, TheRedirectWithTheStateIsAnsweredWithTheSamePageAndDecidedByItsFirstLine) {
  const std::string head = " HTTP/1.1\r\nHost: {host}\r\n\r\n";
  const std::vector<RedirectCase> cases = {
      {"escaped slash, other parameters ignored",
       "GET /?code=4%2F0AbC&scope=email%20openid&state={state}" + head, "4/0AbC", ""},
      {"plus stays", "GET /?code=a+b&state={state}" + head, "a+b", ""},
      {"percent before non-hex", "GET /?code=ab%zz&state={state}" + head, "ab%zz", ""},
      {"trailing half escape", "GET /?state={state}&code=ab%4" + head, "ab%4", ""},
      {"escaped two-byte character", "GET /?code=caf%C3%A9&state={state}" + head, "caf\xC3\xA9",
       ""},
      {"lone high byte stays escaped", "GET /?code=x%80y&state={state}" + head, "x%80y", ""},
      {"empty code is a code", "GET /?code=&state={state}" + head, "", ""},
      {"state in another path", "GET /callback?state={state}&code=c" + head, "c", ""},
      {"key is case-sensitive", "GET /?Code=abc&state={state}" + head, std::nullopt,
       "no auth code returned"},
      {"first code wins", "GET /?code=first&code=second&state={state}" + head, "first", ""},
      {"error wins over code", "GET /?code=abc&error=access%5Fdenied&state={state}" + head,
       std::nullopt, "google oauth error: access_denied"},
      {"host header with blanks, no carriage returns",
       "GET /?code=lf&state={state} HTTP/1.1\nHOST:\t{host} \n\n", "lf", ""},
  };
  for (const RedirectCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBrowser browser;
    browser.request = c.request;
    auto result = run_google_oauth("client", "openid", browser.settings(std::chrono::seconds(30)));
    EXPECT_EQ(browser.answer(), kAnswerPage);
    if (c.code) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->code, *c.code);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

std::string challenge_of(const std::string& verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()),
                     verifier.size());
  return base64_url(digest, sizeof digest);
}

// The whole sign-in with the program's own launcher and a browser that is a separate process
// speaking HTTP alone (a confined browser reads no file of ours); its command line, readable by
// every user, carries no challenge and no code.
TEST(OauthFlow, AStandInBrowserThatOnlyFollowsRedirectsCompletesTheSignIn) {
  ASSERT_GE(sodium_init(), 0);
  std::filesystem::remove(kDesktop.argv_file);
  auto result = run_google_oauth(
      "client", "openid",
      {.launch_browser = murva::platform::open_in_web_browser, .wait = std::chrono::seconds(60)});
  ASSERT_TRUE(result) << result.error();
  const std::string challenge = challenge_of(result->code_verifier);
  // The code Google gave for the challenge the browser was sent on with.
  EXPECT_EQ(result->code, "stand-in." + challenge);

  std::ifstream in(kDesktop.argv_file);
  const auto argv = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(argv.is_array()) << argv;
  EXPECT_EQ(argv.back(), result->redirect_uri + "/");
  for (const auto& argument : argv) {
    const std::string text = argument.get<std::string>();
    EXPECT_EQ(text.find("code_challenge"), std::string::npos) << text;
    EXPECT_EQ(text.find(challenge), std::string::npos) << text;
    EXPECT_EQ(text.find("code="), std::string::npos) << text;
  }
  EXPECT_TRUE(std::filesystem::is_empty(kRuntime.path));
}

TEST(OauthFlow, CommandAnswersCompactJsonInKeyOrder) {
  FakeBrowser browser;
  browser.request = "GET /?code=4%2F0A%22b%5C&state={state} HTTP/1.1\r\nHost: {host}\r\n\r\n";
  auto json = google_oauth("client", "openid", browser.settings());
  ASSERT_TRUE(json) << json.error();
  const auto parsed = nlohmann::json::parse(*json);
  const std::string verifier = parsed.at("code_verifier");
  EXPECT_EQ(*json, "{\"code\":\"4/0A\\\"b\\\\\",\"code_verifier\":\"" + verifier +
                       "\",\"redirect_uri\":\"http://127.0.0.1:" +
                       std::to_string(port_of(browser.url())) + "\"}");
}

TEST(OauthFlow, EmptyClientIdOpensNothing) {
  int launches = 0;
  OauthFlowSettings settings{.launch_browser = [&](const std::string&) -> murva::Result<void> {
    ++launches;
    return {};
  }};
  auto result = google_oauth("", "openid", settings);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "google desktop oauth is not configured");
  EXPECT_EQ(launches, 0);
}

TEST(OauthFlow, NoConnectionBeforeTheDeadlineTimesOutAndClosesTheListener) {
  FakeBrowser browser;
  browser.mode = FakeBrowser::Mode::kStayAway;
  auto result = google_oauth("client", "openid", browser.settings(std::chrono::milliseconds(300)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "timed out waiting for Google sign-in");
  EXPECT_EQ(connect_to(port_of(browser.opened.at(0))), -1);
}

// What another program of this machine does to the listener while the user signs in, and what
// it got back.
struct Interloper {
  const char* name;
  bool after_start;      // once the browser was sent on to Google (it may then use the state)
  std::string request;   // as `fill` fills it in, on a connection of its own
  std::string answered;  // the start of what it must get before the listener closes it
  enum class Kind { kRequest, kIdle, kOtherUser } kind = Kind::kRequest;
};

// Runs `request` on a connection of another user (nobody) in a child process; its exit status
// is 0 when the connection was closed with nothing written to it.
int as_other_user(int port, const std::string& request) {
  constexpr uid_t kNobody = 65534;
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(10);
    }
    const int fd = connect_to(port);
    if (fd < 0) ::_exit(11);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) ::_exit(12);
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 13);
  }
  int status = -1;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Web pages the user opens can be handed the listener's port (every user can read it), and the
// browser keeps connections of its own: nothing but the redirect with this sign-in's state
// ends the sign-in. Each of these comes before or after the browser's start request, and then
// the browser's real redirect still signs the user in with the real code.
TEST(OauthFlow, OnlyTheRedirectWithTheStateEndsTheSignInWhateverComesBeforeIt) {
  const std::string form_head =
      " HTTP/1.1\r\nHost: {host}\r\nOrigin: https://pages.example\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 11\r\n\r\ncode=theirs";
  const std::string get_head =
      " HTTP/1.1\r\nHost: {host}\r\nReferer: https://pages.example/\r\n\r\n";
  const std::string pass =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 0\r\n";
  const std::string start = "HTTP/1.1 302 Found\r\nLocation: https://accounts.google.com/";
  const std::string refuse = "HTTP/1.1 421 Misdirected Request\r\n";
  using Kind = Interloper::Kind;
  const std::vector<Interloper> cases = {
      {"a form post with a code, before the start", false, "POST /?code=theirs" + form_head, pass},
      {"a form post with a code, no state", true, "POST /?code=theirs" + form_head, pass},
      {"a form post with a wrong state", true, "POST /?code=theirs&state=guess" + form_head, pass},
      {"a form post even with the state", true, "POST /?code=theirs&state={state}" + form_head,
       pass},
      {"a navigation with a code, before the start", false, "GET /?code=theirs" + get_head, pass},
      {"a navigation with a code, no state", true, "GET /?code=theirs" + get_head, pass},
      {"a navigation with a wrong state", true, "GET /?code=theirs&state=guess" + get_head, pass},
      {"a navigation with an empty state", true, "GET /?code=theirs&state=" + get_head, pass},
      {"a navigation with the state cut short", true, "GET /?code=theirs&state={state}" + get_head,
       pass},  // made one shorter below
      {"an error without the state", true, "GET /?error=access_denied" + get_head, pass},
      {"the state only on a later line", true,
       "GET /callback HTTP/1.1\r\nHost: {host}\r\nReferer: /?code=theirs&state={state}\r\n\r\n",
       pass},
      {"a bare GET / before the start", false, "GET /" + get_head, start},
      {"a bare GET / after the start", true, "GET /" + get_head, start},
      {"the start for another host", false, "GET / HTTP/1.1\r\nHost: pages.example:{port}\r\n\r\n",
       refuse},
      {"the redirect with the state for another host", true,
       "GET /?code=theirs&state={state} HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n", refuse},
      {"no host", true, "GET /?code=theirs&state={state} HTTP/1.1\r\n\r\n", refuse},
      {"two hosts", true,
       "GET /?code=theirs&state={state} HTTP/1.1\r\nHost: {host}\r\nHost: {host}\r\n\r\n", refuse},
      {"a connection of the user's own that sends nothing and stays open", false, "", "",
       Kind::kIdle},
      {"a connection that sends nothing and ends", false, "", ""},
      {"another user's redirect with the state", true, "GET /?code=theirs&state={state}" + get_head,
       "", Kind::kOtherUser},
  };
  for (const Interloper& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kind == Kind::kOtherUser && ::geteuid() != 0) {
      std::cerr << "skipped (connecting as another user needs root): " << c.name << "\n";
      continue;
    }
    FakeBrowser browser;
    std::string got = "(never ran)";
    int idle = -1;
    int other_status = -1;
    auto interlope = [&](int port, const std::string& state) {
      std::string own_state = state;
      if (std::string_view(c.name).find("cut short") != std::string_view::npos) {
        own_state.pop_back();
      }
      const std::string request = fill(c.request, port, own_state);
      switch (c.kind) {
        case Kind::kIdle:
          idle = connect_to(port);  // held open past the sign-in
          got = "";
          break;
        case Kind::kOtherUser:
          other_status = as_other_user(port, request);
          got = "";
          break;
        case Kind::kRequest:
          if (request.empty()) {
            const int fd = connect_to(port);
            ::shutdown(fd, SHUT_WR);
            got = read_all(fd);
            ::close(fd);
          } else {
            got = request_once(port, request);
          }
          break;
      }
    };
    if (c.after_start) {
      browser.after_start = interlope;
    } else {
      browser.before_start = [&](int port) { interlope(port, ""); };
    }
    auto result = run_google_oauth("client", "openid", browser.settings(std::chrono::seconds(60)));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->code, "mine");
    EXPECT_EQ(browser.answer(), kAnswerPage);
    EXPECT_EQ(got.substr(0, c.answered.size()), c.answered) << got;
    if (c.answered.empty()) {
      EXPECT_EQ(got, "");
    }
    if (c.answered == start) {
      EXPECT_EQ(got, browser.start_answer);  // the same URL, state and all
    }
    if (c.kind == Kind::kOtherUser) {
      EXPECT_EQ(other_status, 0);
    }
    if (idle >= 0) {
      // The listener closed it, unanswered.
      EXPECT_EQ(read_all(idle), "");
      ::close(idle);
    }
  }
}

// A connection that never sends is closed after a short wait of its own, and the listener goes
// on: the next connection still gets its answer, long before the sign-in's deadline.
TEST(OauthFlow, AnIdleConnectionIsClosedUnansweredAndTheListenerGoesOn) {
  std::atomic<int> port = -1;
  std::atomic<int> idle = -1;
  OauthFlowSettings settings{
      .launch_browser = [&](const std::string& address) -> murva::Result<void> {
        port = port_of(address);
        idle = connect_to(port);
        return {};
      },
      .wait = std::chrono::seconds(60)};
  std::string seen;
  std::string next;
  std::thread watch([&] {
    while (idle < 0) std::this_thread::yield();
    seen = read_all(idle);  // until the listener closes it
    next = request_once(port, fill("GET / HTTP/1.1\r\nHost: {host}\r\n\r\n", port, ""));
    // Then the browser's redirect with the state ends the wait.
    const std::string url = location_of(next);
    request_once(port, fill("GET /?code=late&state={state} HTTP/1.1\r\nHost: {host}\r\n\r\n", port,
                            state_of(url)));
  });
  auto result = run_google_oauth("client", "openid", settings);
  watch.join();
  ::close(idle);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->code, "late");
  EXPECT_EQ(seen, "");
  EXPECT_EQ(next.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << next;
}

TEST(OauthFlow, LauncherFailureIsReturnedAndTheListenerClosed) {
  std::string url;
  OauthFlowSettings settings{.launch_browser = [&](const std::string& u) -> murva::Result<void> {
    url = u;
    return murva::unexpected(std::string("Operation not supported"));
  }};
  auto result = google_oauth("client", "openid", settings);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Operation not supported");
  EXPECT_EQ(connect_to(port_of(url)), -1);
}

TEST(OauthFlow, EscapedExceptionBecomesJoinError) {
  OauthFlowSettings settings{.launch_browser = [](const std::string&) -> murva::Result<void> {
    throw std::runtime_error("launcher crashed");
  }};
  auto result = google_oauth("client", "openid", settings);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "oauth task join error: launcher crashed");
}

// The challenge stays off the browser's command line and needs no file: the browser gets the
// listener's own address, which sends it on to the authorization URL, however the sign-in then
// ends.
TEST(OauthFlow, TheBrowserOpensTheListenersOwnAddressWhichSendsItOnToGoogle) {
  struct Ending {
    const char* name;
    FakeBrowser::Mode mode;
    const char* error;  // empty: signed in
  };
  const Ending endings[] = {
      {"signed in", FakeBrowser::Mode::kSend, ""},
      {"no redirect back", FakeBrowser::Mode::kStartOnly, "timed out waiting for Google sign-in"},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    FakeBrowser browser;
    browser.mode = ending.mode;
    browser.request = "GET /?code=c&state={state} HTTP/1.1\r\nHost: {host}\r\n\r\n";
    auto result = run_google_oauth("client", "openid", browser.settings(std::chrono::seconds(2)));
    if (*ending.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), ending.error);
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->code, "c");
    }
    browser.finish();
    ASSERT_EQ(browser.opened.size(), 1u);
    const int port = port_of(browser.opened[0]);
    EXPECT_EQ(browser.opened[0], "http://127.0.0.1:" + std::to_string(port) + "/");
    const std::string url = browser.url();
    EXPECT_EQ(url.rfind("https://accounts.google.com/o/oauth2/v2/auth?client_id=client&", 0), 0u)
        << browser.start_answer;
    EXPECT_NE(url.find("&code_challenge="), std::string::npos);
    EXPECT_EQ(browser.start_answer, "HTTP/1.1 302 Found\r\nLocation: " + url +
                                        "\r\nCache-Control: no-store\r\nContent-Length: 0\r\n"
                                        "Connection: close\r\n\r\n");
    EXPECT_EQ(port_of(url), port);
    EXPECT_TRUE(std::filesystem::is_empty(kRuntime.path));
  }
}

// Another user's program connects first, to the start address, the browser's request in the
// one case and a code of its own in the other: it is closed without a read or an answer (it
// learns no authorization URL, and its code signs no one in), and the sign-in goes on waiting
// for the user's own browser (or its deadline).
TEST(OauthFlow, AnotherUsersConnectionIsClosedUnreadAndTheWaitGoesOn) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "connecting as another user needs root (setresuid); running as uid "
                 << ::geteuid();
  }
  constexpr uid_t kNobody = 65534;
  const struct {
    const char* name;
    const char* request;
    bool own_browser;
  } cases[] = {
      {"the start request, then the user's own browser", "GET / HTTP/1.1\r\n\r\n", true},
      {"a code, then the user's own browser", "GET /?code=theirs HTTP/1.1\r\n\r\n", true},
      {"the start request and nothing else", "GET / HTTP/1.1\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool own_browser = c.own_browser;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t other = -1;
    FakeBrowser browser;
    browser.mode = own_browser ? FakeBrowser::Mode::kSend : FakeBrowser::Mode::kStayAway;
    OauthFlowSettings settings =
        browser.settings(std::chrono::milliseconds(own_browser ? 30000 : 700));
    auto play = settings.launch_browser;
    settings.launch_browser = [&](const std::string& address) -> murva::Result<void> {
      const int port = port_of(address);
      other = ::fork();
      if (other == 0) {
        // Exit status: 0 when the connection was closed with nothing written to it.
        if (::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0) {
          ::_exit(10);
        }
        const int fd = connect_to(port);
        if (fd < 0) ::_exit(11);
        if (::send(fd, c.request, std::strlen(c.request), MSG_NOSIGNAL) < 0) ::_exit(12);
        if (::write(ready[1], "c", 1) != 1) ::_exit(14);
        char byte;
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 13);
      }
      char byte;
      // Its connection is queued before the user's own.
      if (other < 0 || ::read(ready[0], &byte, 1) != 1) {
        return murva::unexpected(std::string("the other user did not connect"));
      }
      return play(address);
    };
    auto result = run_google_oauth("client", "openid", settings);
    int status = -1;
    if (other > 0) ::waitpid(other, &status, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    if (own_browser) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->code, "mine");
      EXPECT_EQ(browser.answer(), kAnswerPage);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "timed out waiting for Google sign-in");
    }
  }
}

}  // namespace
