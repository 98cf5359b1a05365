// Who owns a local TCP socket, from the kernel's socket tables (/proc/net/tcp and tcp6) and,
// for listeners, its socket diagnostics:
// the other end of a loopback connection (the sign-in listener takes a redirect only from its
// own user) and the listener a connection would reach (TallyPrime's port is spoken to only
// when the user's own program listens there).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace murva::net {

// An address and port; IPv4 addresses are held in their IPv6-mapped form (::ffff:a.b.c.d), as
// an IPv6 socket connected to an IPv4 listener shows in tcp6.
struct SocketEndpoint {
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;
  bool operator==(const SocketEndpoint&) const = default;
};

SocketEndpoint endpoint_of(const sockaddr_in& address);
// An IPv4 or IPv6 socket address; nothing for any other family.
std::optional<SocketEndpoint> endpoint_of(const sockaddr* address);
// A numeric IPv4 or IPv6 address ("127.0.0.1", "::1") and a port; nothing for any other text.
std::optional<SocketEndpoint> endpoint_of(std::string_view numeric_address, uint16_t port);

// The state column's value for a listening socket.
inline constexpr uint8_t kTcpListen = 0x0A;

// One line of a table: "sl: local remote st ... uid timeout inode ...", addresses in hex as the
// kernel writes them (each 32-bit group in the machine's byte order), ports in hex.
struct SocketEntry {
  SocketEndpoint local;
  SocketEndpoint remote;
  uint8_t state = 0;
  uint32_t uid = 0;
  uint64_t inode = 0;  // 0 for a socket no process holds (closing, or in TIME_WAIT)
};

// Nothing for the heading line and anything else that is not a socket line.
std::optional<SocketEntry> parse_socket_line(std::string_view line);

// A table's socket lines, the heading and anything else out of shape left out.
std::vector<SocketEntry> parse_socket_table(std::string_view table);

// The owner of the socket at `peer` connected to `listener` among a table's lines: the end the
// other program holds. Nothing when no live socket matches (a socket no process holds shows
// uid 0, which says nothing of who made it).
std::optional<uint32_t> connection_owner(std::string_view table, const SocketEndpoint& peer,
                                         const SocketEndpoint& listener);

// connection_owner over this machine's tables; nothing when they cannot be read.
std::optional<uint32_t> loopback_peer_owner(const sockaddr_in& peer, const sockaddr_in& listener);

// The owners of every listening socket among `sockets` that a connection to `target`
// could reach: one bound to that very address and port, or to the port on the wildcard of the
// address's family (0.0.0.0 for IPv4), or on "::" (an IPv6 listener takes IPv4 connections too
// unless it is IPv6-only, which the table does not show). Several may share a port
// (SO_REUSEPORT); which one the kernel picks is not in the table.
std::vector<uint32_t> listener_owners(const std::vector<SocketEntry>& sockets,
                                      const SocketEndpoint& target);

// listener_owners over this machine's listening sockets of both families (an IPv6 socket may
// listen for IPv4), asked of the kernel's socket diagnostics, or read from its tables where it
// does not answer; empty when nothing listens or neither can be read.
std::vector<uint32_t> local_listener_owners(const SocketEndpoint& target);

}  // namespace murva::net
