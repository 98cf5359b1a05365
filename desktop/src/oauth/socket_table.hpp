// Who owns the other end of a loopback connection, read from the kernel's TCP socket tables
// (/proc/net/tcp and tcp6), so the sign-in listener takes a redirect only from its own user.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace murva::oauth {

// An address and port; IPv4 addresses are held in their IPv6-mapped form (::ffff:a.b.c.d), as
// an IPv6 socket connected to an IPv4 listener shows in tcp6.
struct SocketEndpoint {
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;
  bool operator==(const SocketEndpoint&) const = default;
};

SocketEndpoint endpoint_of(const sockaddr_in& address);

// One line of a table: "sl: local remote st ... uid timeout inode ...", addresses in hex as the
// kernel writes them (each 32-bit group in the machine's byte order), ports in hex.
struct SocketEntry {
  SocketEndpoint local;
  SocketEndpoint remote;
  uint32_t uid = 0;
  uint64_t inode = 0;  // 0 for a socket no process holds (closing, or in TIME_WAIT)
};

// Nothing for the heading line and anything else that is not a socket line.
std::optional<SocketEntry> parse_socket_line(std::string_view line);

// The owner of the socket at `peer` connected to `listener` among a table's lines: the end the
// other program holds. Nothing when no live socket matches (a socket no process holds shows
// uid 0, which says nothing of who made it).
std::optional<uint32_t> connection_owner(std::string_view table, const SocketEndpoint& peer,
                                         const SocketEndpoint& listener);

// connection_owner over this machine's tables; nothing when they cannot be read.
std::optional<uint32_t> loopback_peer_owner(const sockaddr_in& peer, const sockaddr_in& listener);

}  // namespace murva::oauth
