// The sign-in flow: the browser does the talking to Google; we only catch its redirect.
#include "oauth/google_oauth.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>
#include <vector>

#include "common/socket_table.hpp"
#include "common/text.hpp"
#include "oauth/listener_request.hpp"
#include "platform/threads.hpp"

namespace murva::oauth {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kAuthorizationEndpoint = "https://accounts.google.com/o/oauth2/v2/auth";
// Each connection gets this long to send its request head: a browser sends it at once, and one
// that keeps a spare connection open (or a page that has it preconnect) must not hold up the
// redirect that comes on another.
constexpr auto kRequestWait = std::chrono::seconds(5);
constexpr std::size_t kReadBytes = 8192;
// Connections read side by side; more wait in the listener's queue.
constexpr std::size_t kOpenConnections = 32;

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

// For a request that is not this sign-in's redirect: it learns nothing, and the sign-in waits on.
constexpr std::string_view kPassAnswer =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 0\r\n"
    "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
constexpr std::string_view kRefuseAnswer =
    "HTTP/1.1 421 Misdirected Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string os_error_text(int code) {
  return std::system_category().message(code);
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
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

void send_all(int fd, std::string_view text) {
  // The answers are small and the socket's buffer is empty; a browser that went away is no
  // concern of ours.
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// A connection of the user's own while its request head comes in.
struct Reading {
  Socket socket;
  Clock::time_point until;
  std::string received;
};

// The next connections waiting on the listener. Another user's could hand us a code of their
// own (signing this user in as them) or read the authorization URL, so it is closed unread.
Result<void> accept_waiting(int listener, const sockaddr_in& address,
                            std::vector<Reading>& readings) {
  while (readings.size() < kOpenConnections) {
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    const int accepted = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_size,
                                   SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (accepted < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) return {};
      return unexpected(os_error_text(error));
    }
    Socket connection(accepted);
    if (net::loopback_peer_owner(peer, address) != ::geteuid()) continue;
    readings.push_back({std::move(connection), Clock::now() + kRequestWait, {}});
  }
  return {};
}

// Reads what has come; true once the request is all there is to read (its head, the read's
// bound, or the other end's close).
Result<bool> read_more(Reading& reading) {
  char buffer[kReadBytes];
  for (;;) {
    const std::size_t room = kReadBytes - reading.received.size();
    const ssize_t count = ::recv(reading.socket.fd(), buffer, room, 0);
    if (count < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      return unexpected(os_error_text(errno));
    }
    reading.received.append(buffer, static_cast<std::size_t>(count));
    if (count == 0 || reading.received.size() == kReadBytes ||
        request_head_complete(reading.received)) {
      return true;
    }
  }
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
  // Google hands the state back with the code: only the redirect of this sign-in carries it.
  unsigned char state_bytes[32];
  randombytes_buf(state_bytes, sizeof state_bytes);
  const std::string state = base64_url(state_bytes, sizeof state_bytes);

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
      "&prompt=select_account%20consent&state=" +
      state;
  if (auto launched = settings.launch_browser(redirect_uri + "/"); !launched) {
    return unexpected(launched.error());
  }

  const int flags = ::fcntl(listener.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return unexpected(os_error_text(errno));
  }
  const Clock::time_point deadline = Clock::now() + settings.wait;
  const std::string authority = redirect_uri.substr(std::string_view("http://").size());

  // Every connection of the user's own is read beside the others, each within its own wait, and
  // answered by what it asked; only the redirect with this sign-in's state ends the wait.
  std::vector<Reading> readings;
  for (;;) {
    if (auto accepted = accept_waiting(listener.fd(), address, readings); !accepted) {
      return unexpected(accepted.error());
    }
    const Clock::time_point now = Clock::now();
    if (now > deadline) return unexpected(std::string("timed out waiting for Google sign-in"));
    std::erase_if(readings, [&](const Reading& r) { return r.until <= now; });

    // The listener only while there is room: the rest wait in its queue.
    const std::size_t first = readings.size() < kOpenConnections ? 1 : 0;
    std::vector<pollfd> watched;
    if (first == 1) watched.push_back({listener.fd(), POLLIN, 0});
    Clock::time_point wake = deadline;
    for (const Reading& reading : readings) {
      watched.push_back({reading.socket.fd(), POLLIN, 0});
      wake = std::min(wake, reading.until);
    }
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    if (::poll(watched.data(), watched.size(), static_cast<int>(wait_ms)) < 0 && errno != EINTR) {
      return unexpected(os_error_text(errno));
    }

    for (std::size_t i = 0; i < readings.size();) {
      if (watched[first + i].revents == 0) {
        ++i;
        continue;
      }
      Reading& reading = readings[i];
      Result<bool> whole = read_more(reading);
      if (whole && !*whole) {
        ++i;
        continue;
      }
      const ListenerDecision decision =
          whole ? decide_listener_request(text::utf8_lossy(reading.received), authority, state)
                : ListenerDecision{.action = ListenerAction::kDrop};
      switch (decision.action) {
        case ListenerAction::kDrop:
          break;
        case ListenerAction::kRefuse:
          send_all(reading.socket.fd(), kRefuseAnswer);
          break;
        case ListenerAction::kStart:
          send_all(reading.socket.fd(), start_answer(url));
          break;
        case ListenerAction::kPass:
          send_all(reading.socket.fd(), kPassAnswer);
          break;
        case ListenerAction::kFinish:
          // The same page whatever the redirect held.
          send_all(reading.socket.fd(), answer_page());
          readings.clear();
          listener.close();
          if (decision.error) return unexpected("google oauth error: " + *decision.error);
          if (!decision.code) return unexpected(std::string("no auth code returned"));
          return GoogleOauthResult{*decision.code, verifier, redirect_uri};
      }
      readings.erase(readings.begin() + static_cast<std::ptrdiff_t>(i));
      watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(first + i));
    }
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
