// The sign-in flow: the browser does the talking to Google; we only catch its redirect.
#include "oauth/google_oauth.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "common/socket_table.hpp"
#include "common/text.hpp"
#include "oauth/request_query.hpp"
#include "platform/threads.hpp"

namespace murva::oauth {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kAuthorizationEndpoint = "https://accounts.google.com/o/oauth2/v2/auth";
constexpr auto kPollInterval = std::chrono::milliseconds(200);
// An accepted socket does not inherit the listener's non-blocking mode, so the one read gets
// a time-out of its own: a connection that sends nothing must not hold the flow forever.
constexpr auto kLongestRead = std::chrono::seconds(10);
constexpr std::size_t kReadBytes = 8192;

constexpr std::string_view kAnswerBody =
    "<html><body style='font-family:sans-serif;text-align:center;padding:64px'><h2>Murva "
    "AI</h2><p>You're signed in \xE2\x80\x94 you can close this tab and return to the "
    "app.</p></body></html>";

const std::string& answer_page() {
  static const std::string page = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                  std::to_string(kAnswerBody.size()) +
                                  "\r\nConnection: close\r\n\r\n" + std::string(kAnswerBody);
  return page;
}

std::string os_error_text(int code) {
  return std::system_category().message(code);
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string base64_url(const unsigned char* bytes, std::size_t size) {
  constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string text(sodium_base64_encoded_len(size, kVariant), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, size, kVariant);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

Result<void> ensure_sodium() {
  if (sodium_init() < 0) return unexpected(std::string("the random generator is unavailable"));
  return {};
}

// The browser is opened on the listener's own address, which carries no secret, and is sent on
// from there: a browser's command line is readable by every user of the machine, and a browser
// confined to its sandbox (snap, flatpak) reads no file of ours but reaches the loopback.
std::string start_answer(const std::string& authorization_url) {
  return "HTTP/1.1 302 Found\r\nLocation: " + authorization_url +
         "\r\nCache-Control: no-store\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// The browser's first request: a GET of the start address itself.
bool start_request(std::string_view line) {
  return line.substr(0, 6) == "GET / " || line == "GET /";
}

// The next connection of the user's own; another user's could hand us a code of their own
// (signing this user in as them) or read the authorization URL, so it is closed unread.
Result<int> accept_own(int listener, const sockaddr_in& address, Clock::time_point deadline) {
  for (;;) {
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    const int accepted =
        ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC);
    if (accepted >= 0) {
      if (net::loopback_peer_owner(peer, address) == ::geteuid()) return accepted;
      ::close(accepted);
    } else {
      const int error = errno;
      if (error == EINTR) continue;
      if (error != EAGAIN && error != EWOULDBLOCK) return unexpected(os_error_text(error));
      std::this_thread::sleep_for(kPollInterval);
    }
    if (Clock::now() > deadline) {
      return unexpected(std::string("timed out waiting for Google sign-in"));
    }
  }
}

// The one read of a connection's request, as text.
Result<std::string> read_request(int connection, Clock::time_point deadline) {
  // At least a millisecond: a zero time-out would mean waiting for ever.
  const auto read_limit =
      std::clamp(std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()),
                 std::chrono::microseconds(1000), std::chrono::microseconds(kLongestRead));
  timeval read_timeout{};
  read_timeout.tv_sec = static_cast<time_t>(read_limit.count() / 1000000);
  read_timeout.tv_usec = static_cast<suseconds_t>(read_limit.count() % 1000000);
  if (::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &read_timeout, sizeof read_timeout) != 0) {
    return unexpected(os_error_text(errno));
  }
  std::string received(kReadBytes, '\0');
  ssize_t count;
  do {
    count = ::recv(connection, received.data(), received.size(), 0);
  } while (count < 0 && errno == EINTR);
  if (count < 0) return unexpected(os_error_text(errno));
  received.resize(static_cast<std::size_t>(count));
  return text::utf8_lossy(received);
}

}  // namespace

Result<GoogleOauthResult> run_google_oauth(const std::string& client_id, const std::string& scopes,
                                           const OauthFlowSettings& settings) {
  if (client_id.empty()) return unexpected(std::string("google desktop oauth is not configured"));
  if (auto ready = ensure_sodium(); !ready) return unexpected(ready.error());

  unsigned char random[64];
  randombytes_buf(random, sizeof random);
  const std::string verifier = base64_url(random, sizeof random);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()),
                     verifier.size());
  const std::string challenge = base64_url(digest, sizeof digest);

  Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.fd() < 0) return unexpected(os_error_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.fd(), 128) != 0) {
    return unexpected(os_error_text(errno));
  }
  socklen_t address_size = sizeof address;
  if (::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&address), &address_size) != 0) {
    return unexpected(os_error_text(errno));
  }
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  const std::string url =
      std::string(kAuthorizationEndpoint) + "?client_id=" + text::percent_encode(client_id) +
      "&redirect_uri=" + text::percent_encode(redirect_uri) +
      "&response_type=code&scope=" + text::percent_encode(scopes) + "&code_challenge=" + challenge +
      "&code_challenge_method=S256&access_type=offline"
      "&prompt=select_account%20consent";
  if (auto launched = settings.launch_browser(redirect_uri + "/"); !launched) {
    return unexpected(launched.error());
  }

  const int flags = ::fcntl(listener.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return unexpected(os_error_text(errno));
  }
  const Clock::time_point deadline = Clock::now() + settings.wait;

  // The start request once, then the redirect that decides, all within the one deadline.
  for (bool started = false;;) {
    Result<int> accepted = accept_own(listener.fd(), address, deadline);
    if (!accepted) return unexpected(accepted.error());
    Socket connection(*accepted);
    Result<std::string> request = read_request(connection.fd(), deadline);
    if (!request) return unexpected(request.error());
    const std::string_view line = first_request_line(*request);
    if (!started && start_request(line)) {
      started = true;
      const std::string answer = start_answer(url);
      (void)::send(connection.fd(), answer.data(), answer.size(), MSG_NOSIGNAL);
      continue;
    }

    const std::optional<std::string> code = query_param(line, "code");
    const std::optional<std::string> error = query_param(line, "error");
    // The same page for every request; a browser that went away is no concern of ours.
    (void)::send(connection.fd(), answer_page().data(), answer_page().size(), MSG_NOSIGNAL);
    connection.close();
    listener.close();

    if (error) return unexpected("google oauth error: " + *error);
    if (!code) return unexpected(std::string("no auth code returned"));
    return GoogleOauthResult{*code, verifier, redirect_uri};
  }
}

Result<std::string> write_google_oauth_result(const GoogleOauthResult& result) {
  try {
    nlohmann::ordered_json json;
    json["code"] = result.code;
    json["code_verifier"] = result.code_verifier;
    json["redirect_uri"] = result.redirect_uri;
    return json.dump();
  } catch (const nlohmann::json::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

Result<std::string> google_oauth(const std::string& client_id, const std::string& scopes,
                                 const OauthFlowSettings& settings) {
  auto joined = platform::run_blocking<Result<GoogleOauthResult>>(
      [&] { return run_google_oauth(client_id, scopes, settings); });
  if (!joined) return unexpected("oauth task join error: " + joined.error());
  if (!*joined) return unexpected(joined->error());
  return write_google_oauth_result(joined->value());
}

}  // namespace murva::oauth
