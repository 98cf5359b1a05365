/*
 * Turns the kernel's TCP socket listings into SocketEntry values and answers two ownership
 * questions from them. Text tables are split into lines and whitespace fields, and the hex
 * addresses and ports become SocketEndpoint values held in IPv6 form, IPv4 ones behind the ::ffff:
 * prefix. connection_owner and loopback_peer_owner search parsed tables for one connection's local
 * end. listener_owners filters listening entries by port and bound address, and
 * local_listener_owners feeds it from a netlink socket-diagnostics dump per family, falling back
 * to the text table when the dump fails. The tables are read afresh on each call.
 */
#include "common/socket_table.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace murva::net {

namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address; each IPv4 address is stored as these followed
// by its 4 bytes in network order, so both families compare with plain equality.
constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// True only when the whole text is a number in the given base that fits T; empty text, trailing
// characters or overflow (say "1FFFF" into a uint16_t port) all fail.
template <class T>
bool parse_number(std::string_view text, int base, T& out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, out, base);
  return error == std::errc() && at == end;
}

// The kernel prints each 32-bit group of an address as the number the group's bytes make in
// the machine's order; reading it back the same way gives the bytes in network order.
bool parse_address(std::string_view hex, uint8_t* bytes) {
  // Each 8 hex digits fill 4 bytes, so 8 digits give an IPv4 address and 32 an IPv6 one; on a
  // little-endian machine "0100007F" reads as 0x0100007F, stored as bytes 7F 00 00 01, that is
  // 127.0.0.1.
  for (std::size_t group = 0; group * 8 < hex.size(); ++group) {
    uint32_t value = 0;
    if (!parse_number(hex.substr(group * 8, 8), 16, value)) return false;
    std::memcpy(bytes + group * 4, &value, 4);
  }
  return true;
}

// "0100007F:1F90" (IPv4) or 32 hex digits, ":" and the port (IPv6).
std::optional<SocketEndpoint> parse_endpoint(std::string_view text) {
  const std::size_t colon = text.find(':');
  // The port must be exactly four hex digits: "0100007F:1F90" gives port 0x1F90, 8080.
  if (colon == std::string_view::npos || text.size() - colon - 1 != 4) return std::nullopt;
  const std::string_view hex = text.substr(0, colon);
  SocketEndpoint endpoint;
  // Eight hex digits are an IPv4 address, written after the mapped prefix; 32 are a full IPv6
  // address; any other length is no endpoint.
  if (hex.size() == 8) {
    std::memcpy(endpoint.address.data(), kMappedPrefix.data(), kMappedPrefix.size());
    if (!parse_address(hex, endpoint.address.data() + 12)) return std::nullopt;
  } else if (hex.size() == 32) {
    if (!parse_address(hex, endpoint.address.data())) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!parse_number(text.substr(colon + 1), 16, endpoint.port)) return std::nullopt;
  return endpoint;
}

// Splits on runs of spaces and tabs, so leading padding and repeated separators make no empty
// fields.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  for (;;) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) return fields;
    const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
    fields.push_back(line.substr(at, end - at));
    at = end;
  }
}

// A file that cannot be opened gives an empty string, which parses to no entries.
std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

SocketEndpoint endpoint_of(const sockaddr_in& address) {
  SocketEndpoint endpoint;
  std::memcpy(endpoint.address.data(), kMappedPrefix.data(), kMappedPrefix.size());
  std::memcpy(endpoint.address.data() + 12, &address.sin_addr.s_addr, 4);
  endpoint.port = ntohs(address.sin_port);
  return endpoint;
}

// Only the family field is read before the cast, so the storage behind the pointer must be the
// sockaddr_in or sockaddr_in6 that family names.
std::optional<SocketEndpoint> endpoint_of(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET) {
    return endpoint_of(*reinterpret_cast<const sockaddr_in*>(address));
  }
  if (address->sa_family != AF_INET6) return std::nullopt;
  const auto& v6 = *reinterpret_cast<const sockaddr_in6*>(address);
  SocketEndpoint endpoint;
  std::memcpy(endpoint.address.data(), &v6.sin6_addr, 16);
  endpoint.port = ntohs(v6.sin6_port);
  return endpoint;
}

std::optional<SocketEndpoint> endpoint_of(std::string_view numeric_address, uint16_t port) {
  const std::string text(numeric_address);
  SocketEndpoint endpoint;
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    std::memcpy(endpoint.address.data(), kMappedPrefix.data(), kMappedPrefix.size());
    std::memcpy(endpoint.address.data() + 12, &v4.s_addr, 4);
  } else if (inet_pton(AF_INET6, text.c_str(), endpoint.address.data()) != 1) {
    return std::nullopt;
  }
  endpoint.port = port;
  return endpoint;
}

std::optional<SocketEntry> parse_socket_line(std::string_view line) {
  // sl, local, remote, st, tx:rx, tr:when, retrnsmt, uid, timeout, inode.
  const std::vector<std::string_view> fields = fields_of(line);
  // The heading's first field is "sl" with no colon, so it is refused here; fewer than 10 fields
  // means the uid or inode column is missing.
  if (fields.size() < 10 || fields[0].size() < 2 || fields[0].back() != ':') return std::nullopt;
  uint64_t slot = 0;
  // The slot number is only checked, as decimal digits before the colon, to confirm the line's
  // shape.
  if (!parse_number(fields[0].substr(0, fields[0].size() - 1), 10, slot)) return std::nullopt;
  std::optional<SocketEndpoint> local = parse_endpoint(fields[1]);
  std::optional<SocketEndpoint> remote = parse_endpoint(fields[2]);
  SocketEntry entry;
  // The state must be exactly two hex digits, "0A" being kTcpListen; uid and inode are decimal.
  if (!local || !remote || fields[3].size() != 2 || !parse_number(fields[3], 16, entry.state) ||
      !parse_number(fields[7], 10, entry.uid) || !parse_number(fields[9], 10, entry.inode)) {
    return std::nullopt;
  }
  entry.local = *local;
  entry.remote = *remote;
  return entry;
}

// The table's socket lines, the heading and anything else out of shape left out.
std::vector<SocketEntry> parse_socket_table(std::string_view table) {
  std::vector<SocketEntry> entries;
  while (!table.empty()) {
    const std::size_t end = std::min(table.find('\n'), table.size());
    if (std::optional<SocketEntry> entry = parse_socket_line(table.substr(0, end))) {
      entries.push_back(*entry);
    }
    // Skips the newline too; on a last line without one, end+1 would pass the size, so the min
    // empties the view and ends the loop.
    table.remove_prefix(std::min(end + 1, table.size()));
  }
  return entries;
}

namespace {

// The listening TCP sockets of one family from the kernel's socket diagnostics, which walk
// only the listening sockets: reading /proc/net/tcp walks every bucket of the connection
// table, milliseconds of kernel time for each look. Nothing when the kernel does not answer.
std::optional<std::vector<SocketEntry>> diagnosed_listeners(uint8_t family) {
  // The closer below shuts this descriptor on every return path.
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  // The request is the header followed directly by the inet_diag_req_v2; NLM_F_DUMP asks for every
  // matching socket rather than one.
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = family;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  // idiag_states is a bitmask of TCP states; only the listening bit is set, so the kernel filters
  // before sending.
  ask.request.idiag_states = 1U << TCP_LISTEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask)) {
    return std::nullopt;
  }
  std::vector<SocketEntry> entries;
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    // An interrupted read is retried; any other error, or a read of zero bytes, gives nothing so
    // the caller falls back to the text table.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    const std::size_t end = static_cast<std::size_t>(got);
    for (std::size_t at = 0; end - at >= sizeof(nlmsghdr);) {
      const auto* message = reinterpret_cast<const nlmsghdr*>(buffer + at);
      // A length shorter than a header or running past the bytes read cannot be walked; the whole
      // answer is dropped rather than partly used.
      if (message->nlmsg_len < sizeof(nlmsghdr) || message->nlmsg_len > end - at) {
        return std::nullopt;
      }
      // Messages are padded to a 4-byte boundary, so the next one starts at the aligned length.
      at += NLMSG_ALIGN(message->nlmsg_len);
      // NLMSG_DONE ends the dump and is the only successful exit; entries gathered over all reads
      // are returned together.
      if (message->nlmsg_type == NLMSG_DONE) return entries;
      if (message->nlmsg_type == NLMSG_ERROR ||
          message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::nullopt;
      }
      const auto* socket = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      SocketEntry entry;
      // An IPv4 source is the first 4 bytes of idiag_src and gets the mapped prefix; otherwise all
      // 16 bytes are the address. The remote endpoint is not filled in.
      if (socket->idiag_family == AF_INET) {
        std::memcpy(entry.local.address.data(), kMappedPrefix.data(), kMappedPrefix.size());
        std::memcpy(entry.local.address.data() + 12, socket->id.idiag_src, 4);
      } else {
        std::memcpy(entry.local.address.data(), socket->id.idiag_src, 16);
      }
      entry.local.port = ntohs(socket->id.idiag_sport);
      entry.state = socket->idiag_state;
      entry.uid = socket->idiag_uid;
      entry.inode = socket->idiag_inode;
      entries.push_back(entry);
    }
  }
}

}  // namespace

std::optional<uint32_t> connection_owner(std::string_view table, const SocketEndpoint& peer,
                                         const SocketEndpoint& listener) {
  for (const SocketEntry& entry : parse_socket_table(table)) {
    // An inode of 0 marks a socket no process holds, whose uid says nothing, so it is skipped; the
    // first live match is returned.
    if (entry.inode != 0 && entry.local == peer && entry.remote == listener) return entry.uid;
  }
  return std::nullopt;
}

std::vector<uint32_t> listener_owners(const std::vector<SocketEntry>& sockets,
                                      const SocketEndpoint& target) {
  const bool v4 = std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), target.address.begin());
  SocketEndpoint v4_any;
  std::memcpy(v4_any.address.data(), kMappedPrefix.data(), kMappedPrefix.size());
  const std::array<uint8_t, 16> v6_any{};
  std::vector<uint32_t> owners;
  for (const SocketEntry& entry : sockets) {
    if (entry.state != kTcpListen || entry.local.port != target.port) continue;
    const std::array<uint8_t, 16>& bound = entry.local.address;
    if (bound == target.address || bound == v6_any || (v4 && bound == v4_any.address)) {
      owners.push_back(entry.uid);
    }
  }
  return owners;
}

std::vector<uint32_t> local_listener_owners(const SocketEndpoint& target) {
  std::vector<uint32_t> owners;
  const std::pair<uint8_t, const char*> tables[] = {{AF_INET, "/proc/net/tcp"},
                                                    {AF_INET6, "/proc/net/tcp6"}};
  for (const auto& [family, path] : tables) {
    // The table file is read only when the dump fails; its lines in other states are then dropped
    // by listener_owners' state check.
    std::optional<std::vector<SocketEntry>> listeners = diagnosed_listeners(family);
    const std::vector<uint32_t> found =
        listener_owners(listeners ? *listeners : parse_socket_table(read_file(path)), target);
    owners.insert(owners.end(), found.begin(), found.end());
  }
  return owners;
}

std::optional<uint32_t> loopback_peer_owner(const sockaddr_in& peer, const sockaddr_in& listener) {
  const SocketEndpoint from = endpoint_of(peer);
  const SocketEndpoint to = endpoint_of(listener);
  // An IPv6 socket talking to an IPv4 address is listed in tcp6 in mapped form, so both tables are
  // searched, tcp first.
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (std::optional<uint32_t> owner = connection_owner(read_file(path), from, to)) return owner;
  }
  return std::nullopt;
}

}  // namespace murva::net
