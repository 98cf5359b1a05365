/*
 * Decides whether a localhost port is served by the current user's own listener before anything is
 * sent there. tally_port_state resolves "localhost" and reads each address's listener owners from
 * the socket tables. It returns kForeign as soon as any owner is another uid. Only after that does
 * it try a bounded, non-blocking connect to the addresses the user owns, sending nothing.
 * tally_port_open reduces the result to a yes/no.
 */
#include "worker/tally_port.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/socket_table.hpp"

namespace murva::worker {

namespace {

constexpr int kConnectTimeoutMs = 5000;

bool connect_within(const addrinfo& ai, int timeout_ms) {
  // Non-blocking, so connect returns EINPROGRESS at once and poll alone bounds the wait.
  int fd = socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return false;
  bool ok = false;
  if (connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int rc;
    do {
      rc = poll(&p, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    // Writable means the attempt finished, and SO_ERROR says whether it succeeded. A time-out (rc
    // 0) or a poll error leaves ok false.
    if (rc == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  close(fd);
  return ok;
}

}  // namespace

TallyPort tally_port_state(uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A name that cannot be resolved counts as kClosed, not as an error.
  if (getaddrinfo("localhost", std::to_string(port).c_str(), &hints, &found) != 0) {
    return TallyPort::kClosed;
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
  const uid_t self = geteuid();
  std::vector<const addrinfo*> ours;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const std::optional<net::SocketEndpoint> target = net::endpoint_of(ai->ai_addr);
    // Addresses that endpoint_of cannot map are skipped: neither checked nor connected to.
    if (!target) continue;
    const std::vector<uint32_t> owners = net::local_listener_owners(*target);
    // A single foreign owner on any address wins, even when the user's own listener also serves
    // that address or another one.
    if (std::any_of(owners.begin(), owners.end(), [&](uint32_t uid) { return uid != self; })) {
      return TallyPort::kForeign;
    }
    // Addresses with no listener at all are never connected to.
    if (!owners.empty()) ours.push_back(ai);
  }
  for (const addrinfo* ai : ours) {
    if (connect_within(*ai, kConnectTimeoutMs)) return TallyPort::kOpen;
  }
  return TallyPort::kClosed;
}

bool tally_port_open(uint16_t port) {
  return tally_port_state(port) == TallyPort::kOpen;
}

}  // namespace murva::worker
