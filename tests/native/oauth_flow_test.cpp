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

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "oauth/google_oauth.hpp"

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

// The user's runtime folder for this test program: private, as a session's is.
struct RuntimeFolder {
  std::string path;
  RuntimeFolder() {
    path = (std::filesystem::temp_directory_path() / "murva-oauth-XXXXXX").string();
    if (::mkdtemp(path.data()) == nullptr) throw std::runtime_error("no temporary folder");
    ::setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
  }
  ~RuntimeFolder() { std::filesystem::remove_all(path); }
};
const RuntimeFolder kRuntime;

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Where a forwarding page sends the browser.
std::string forward_target(const std::string& page) {
  const std::size_t at = page.find("href=\"");
  if (at == std::string::npos) return "";
  std::string url = page.substr(at + 6, page.find('"', at + 6) - at - 6);
  for (std::size_t amp; (amp = url.find("&amp;")) != std::string::npos;) url.replace(amp, 5, "&");
  return url;
}

// The authorization URL behind what the flow opened: the target of its forwarding page, or
// the address itself. Read while the page exists (during the launch).
std::string authorization_url(const std::string& opened) {
  if (opened.rfind("file://", 0) != 0) return opened;
  return forward_target(file_text(opened.substr(7)));
}

int port_of(const std::string& url) {
  const std::string marker = "redirect_uri=http%3A%2F%2F127.0.0.1%3A";
  const std::size_t at = url.find(marker);
  if (at == std::string::npos) return -1;
  return std::stoi(url.substr(at + marker.size()));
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

// Plays the browser: on launch it connects to the redirect address at once and sends its
// request, so the flow's first accept finds the connection waiting.
struct FakeBrowser {
  enum class Mode { kSend, kSendNothing, kSilent, kStayAway };
  Mode mode = Mode::kSend;
  std::string request;
  std::vector<std::string> opened;  // as handed to the browser
  std::vector<std::string> urls;    // the authorization URLs behind them
  int fd = -1;

  ~FakeBrowser() {
    if (fd >= 0) ::close(fd);
  }

  OauthFlowSettings settings(std::chrono::milliseconds wait = std::chrono::seconds(300)) {
    return {.launch_browser = [this](const std::string& address) -> murva::Result<void> {
              opened.push_back(address);
              const std::string url = authorization_url(address);
              urls.push_back(url);
              if (mode == Mode::kStayAway) return {};
              fd = connect_to(port_of(url));
              if (fd < 0) return murva::unexpected(std::string("fake browser cannot connect"));
              if (mode == Mode::kSend) {
                (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
              }
              if (mode == Mode::kSendNothing) ::shutdown(fd, SHUT_WR);
              return {};
            },
            .wait = wait};
  }

  // Everything the listener wrote before closing the connection.
  std::string answer() const {
    std::string received;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) received.append(buffer, n);
    return received;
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
  browser.request = "GET /?code=4%2F0Ab HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  auto result = run_google_oauth("123-abc+x y.apps.googleusercontent.com",
                                 "openid email https://www.googleapis.com/auth/drive.readonly",
                                 browser.settings());
  ASSERT_TRUE(result) << result.error();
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

  EXPECT_EQ(browser.urls[0],
            "https://accounts.google.com/o/oauth2/v2/auth"
            "?client_id=123-abc%2Bx%20y.apps.googleusercontent.com"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                std::to_string(port) +
                "&response_type=code"
                "&scope=openid%20email%20https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.readonly"
                "&code_challenge=" +
                challenge + "&code_challenge_method=S256&access_type=offline" +
                "&prompt=select_account%20consent");

  // Each sign-in has its own verifier and listener.
  FakeBrowser again;
  again.request = "GET /?code=x HTTP/1.1\r\n\r\n";
  auto second = run_google_oauth("id", "openid", again.settings());
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(second->code_verifier, verifier);
}

struct RedirectCase {
  const char* name;
  FakeBrowser::Mode mode;
  std::string request;
  std::optional<std::string> code;  // expected code, or
  std::string error;                // the expected failure text
};

TEST(OauthFlow, EveryRedirectIsAnsweredWithTheSamePageAndDecidedByItsFirstLine) {
  const std::vector<RedirectCase> cases = {
      {"escaped slash, other parameters ignored", FakeBrowser::Mode::kSend,
       "GET /?code=4%2F0AbC&scope=email%20openid HTTP/1.1\r\nHost: x\r\n\r\n", "4/0AbC", ""},
      {"plus stays", FakeBrowser::Mode::kSend, "GET /?code=a+b HTTP/1.1\r\n\r\n", "a+b", ""},
      {"percent before non-hex", FakeBrowser::Mode::kSend, "GET /?code=ab%zz HTTP/1.1\r\n\r\n",
       "ab%zz", ""},
      {"trailing half escape", FakeBrowser::Mode::kSend, "GET /?code=ab%4 HTTP/1.1\r\n\r\n", "ab%4",
       ""},
      {"escaped two-byte character", FakeBrowser::Mode::kSend,
       "GET /?code=caf%C3%A9 HTTP/1.1\r\n\r\n", "caf\xC3\xA9", ""},
      {"lone high byte stays escaped", FakeBrowser::Mode::kSend,
       "GET /?code=x%80y HTTP/1.1\r\n\r\n", "x%80y", ""},
      {"empty code is a code", FakeBrowser::Mode::kSend, "GET /?code=&state=1 HTTP/1.1\r\n\r\n", "",
       ""},
      {"key is case-sensitive", FakeBrowser::Mode::kSend, "GET /?Code=abc HTTP/1.1\r\n\r\n",
       std::nullopt, "no auth code returned"},
      {"first code wins", FakeBrowser::Mode::kSend, "GET /?code=first&code=second HTTP/1.1\r\n\r\n",
       "first", ""},
      {"error wins over code", FakeBrowser::Mode::kSend,
       "GET /?code=abc&error=access%5Fdenied HTTP/1.1\r\n\r\n", std::nullopt,
       "google oauth error: access_denied"},
      {"no query", FakeBrowser::Mode::kSend, "GET /callback HTTP/1.1\r\n\r\n", std::nullopt,
       "no auth code returned"},
      {"code only on a later line", FakeBrowser::Mode::kSend,
       "GET / HTTP/1.1\r\nReferer: /?code=abc\r\n\r\n", std::nullopt, "no auth code returned"},
      {"no line feed", FakeBrowser::Mode::kSend, "GET /?code=one-line HTTP/1.1", "one-line", ""},
      {"nothing sent", FakeBrowser::Mode::kSendNothing, "", std::nullopt, "no auth code returned"},
  };
  for (const RedirectCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBrowser browser;
    browser.mode = c.mode;
    browser.request = c.request;
    auto result = run_google_oauth("client", "openid", browser.settings());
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

TEST(OauthFlow, CommandAnswersCompactJsonInKeyOrder) {
  FakeBrowser browser;
  browser.request = "GET /?code=4%2F0A%22b%5C HTTP/1.1\r\n\r\n";
  auto json = google_oauth("client", "openid", browser.settings());
  ASSERT_TRUE(json) << json.error();
  const auto parsed = nlohmann::json::parse(*json);
  const std::string verifier = parsed.at("code_verifier");
  EXPECT_EQ(*json, "{\"code\":\"4/0A\\\"b\\\\\",\"code_verifier\":\"" + verifier +
                       "\",\"redirect_uri\":\"http://127.0.0.1:" +
                       std::to_string(port_of(browser.urls.at(0))) + "\"}");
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
  EXPECT_EQ(connect_to(port_of(browser.urls.at(0))), -1);
}

// The accepted socket blocks; without its own receive time-out a connection that never sends
// would hold the sign-in beyond its deadline.
TEST(OauthFlow, SilentConnectionEndsWithTheReadErrorAndNoPage) {
  FakeBrowser browser;
  browser.mode = FakeBrowser::Mode::kSilent;
  auto result =
      run_google_oauth("client", "openid", browser.settings(std::chrono::milliseconds(400)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::system_category().message(EAGAIN));
  EXPECT_EQ(browser.answer(), "");
}

TEST(OauthFlow, LauncherFailureIsReturnedAndTheListenerClosed) {
  std::string url;
  OauthFlowSettings settings{.launch_browser = [&](const std::string& u) -> murva::Result<void> {
    url = authorization_url(u);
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

// The challenge stays off the browser's command line: the browser gets a page of the user's
// own, which forwards to the authorization URL and goes when the sign-in ends, however it ends.
TEST(OauthFlow, TheBrowserOpensAPrivatePageThatForwardsAndGoesWithTheSignIn) {
  struct Ending {
    const char* name;
    FakeBrowser::Mode mode;
    bool launch_fails;
    const char* error;  // empty: signed in
  };
  const Ending endings[] = {
      {"signed in", FakeBrowser::Mode::kSend, false, ""},
      {"no redirect", FakeBrowser::Mode::kStayAway, false, "timed out waiting for Google sign-in"},
      {"no browser", FakeBrowser::Mode::kStayAway, true, "no browser"},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    FakeBrowser browser;
    browser.mode = ending.mode;
    browser.request = "GET /?code=c HTTP/1.1\r\n\r\n";
    OauthFlowSettings settings = browser.settings(std::chrono::milliseconds(300));
    std::string page;
    struct stat info {};
    auto play = settings.launch_browser;
    settings.launch_browser = [&](const std::string& address) -> murva::Result<void> {
      const std::string path = address.substr(7);
      EXPECT_EQ(::lstat(path.c_str(), &info), 0) << address;
      page = file_text(path);
      if (ending.launch_fails) {
        browser.opened.push_back(address);
        return murva::unexpected(std::string("no browser"));
      }
      return play(address);
    };
    auto result = run_google_oauth("client", "openid", settings);
    if (*ending.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), ending.error);
    } else {
      ASSERT_TRUE(result) << result.error();
    }

    ASSERT_EQ(browser.opened.size(), 1u);
    const std::string& opened = browser.opened[0];
    EXPECT_EQ(opened.rfind("file://" + kRuntime.path + "/murva-sign-in-", 0), 0u) << opened;
    EXPECT_EQ(opened.find("code_challenge"), std::string::npos);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    // The address in both forms the browser may take, its "&" written as HTML wants them.
    const std::string url = forward_target(page);
    ASSERT_EQ(url.rfind("https://accounts.google.com/o/oauth2/v2/auth?client_id=client&", 0), 0u)
        << page;
    std::string escaped = url;
    for (std::size_t at = 0; (at = escaped.find('&', at)) != std::string::npos; at += 5) {
      escaped.replace(at, 1, "&amp;");
    }
    EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"0;url=" + escaped + "\">"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("<a href=\"" + escaped + "\">"), std::string::npos) << page;
    EXPECT_TRUE(std::filesystem::is_empty(kRuntime.path));
  }
}

// Where no runtime folder is the user's alone, the page could be read or replaced by others:
// the browser gets the address itself.
TEST(OauthFlow, WithoutAPrivateRuntimeFolderTheBrowserGetsTheAddress) {
  const std::string open = kRuntime.path + "/open";
  const std::string shared = kRuntime.path + "/shared";
  std::filesystem::create_directory(open);
  std::filesystem::create_directory(shared);
  ::chmod(open.c_str(), 0755);
  ::chmod(shared.c_str(), 0770);
  const std::optional<std::string> folders[] = {std::nullopt, std::string("relative"),
                                                kRuntime.path + "/missing", open, shared};
  for (const std::optional<std::string>& folder : folders) {
    SCOPED_TRACE(folder.value_or("(unset)"));
    if (folder) {
      ::setenv("XDG_RUNTIME_DIR", folder->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    FakeBrowser browser;
    browser.mode = FakeBrowser::Mode::kStayAway;
    (void)run_google_oauth("client", "openid", browser.settings(std::chrono::milliseconds(0)));
    ASSERT_EQ(browser.opened.size(), 1u);
    EXPECT_EQ(browser.opened[0].rfind("https://accounts.google.com/o/oauth2/v2/auth?", 0), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(open));
    EXPECT_TRUE(std::filesystem::is_empty(shared));
  }
  ::setenv("XDG_RUNTIME_DIR", kRuntime.path.c_str(), 1);
  std::filesystem::remove(open);
  std::filesystem::remove(shared);
}

// Another user's program connects first and sends a code of its own: it is closed without a
// read or an answer, and the sign-in goes on waiting for the user's own browser (or its
// deadline).
TEST(OauthFlow, AnotherUsersConnectionIsClosedUnreadAndTheWaitGoesOn) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "connecting as another user needs root (setresuid); running as uid "
                 << ::geteuid();
  }
  constexpr uid_t kNobody = 65534;
  for (const bool own_browser : {true, false}) {
    SCOPED_TRACE(own_browser ? "then the user's own browser" : "and nothing else");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t other = -1;
    FakeBrowser browser;
    browser.request = "GET /?code=mine HTTP/1.1\r\n\r\n";
    browser.mode = own_browser ? FakeBrowser::Mode::kSend : FakeBrowser::Mode::kStayAway;
    OauthFlowSettings settings =
        browser.settings(std::chrono::milliseconds(own_browser ? 30000 : 700));
    auto play = settings.launch_browser;
    settings.launch_browser = [&](const std::string& address) -> murva::Result<void> {
      const int port = port_of(authorization_url(address));
      other = ::fork();
      if (other == 0) {
        // Exit status: 0 when the connection was closed with nothing written to it.
        if (::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0) {
          ::_exit(10);
        }
        const int fd = connect_to(port);
        if (fd < 0) ::_exit(11);
        const char request[] = "GET /?code=theirs HTTP/1.1\r\n\r\n";
        if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) < 0) ::_exit(12);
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
