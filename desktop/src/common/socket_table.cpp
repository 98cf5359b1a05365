#include "common/socket_table.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace murva::net {

namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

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
  if (colon == std::string_view::npos || text.size() - colon - 1 != 4) return std::nullopt;
  const std::string_view hex = text.substr(0, colon);
  SocketEndpoint endpoint;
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

std::optional<SocketEntry> parse_socket_line(std::string_view line) {
  // sl, local, remote, st, tx:rx, tr:when, retrnsmt, uid, timeout, inode.
  const std::vector<std::string_view> fields = fields_of(line);
  if (fields.size() < 10 || fields[0].size() < 2 || fields[0].back() != ':') return std::nullopt;
  uint64_t slot = 0;
  if (!parse_number(fields[0].substr(0, fields[0].size() - 1), 10, slot)) return std::nullopt;
  std::optional<SocketEndpoint> local = parse_endpoint(fields[1]);
  std::optional<SocketEndpoint> remote = parse_endpoint(fields[2]);
  SocketEntry entry;
  if (!local || !remote || fields[3].size() != 2 || !parse_number(fields[3], 16, entry.state) ||
      !parse_number(fields[7], 10, entry.uid) || !parse_number(fields[9], 10, entry.inode)) {
    return std::nullopt;
  }
  entry.local = *local;
  entry.remote = *remote;
  return entry;
}

namespace {

// The table's socket lines, the heading and anything else out of shape left out.
std::vector<SocketEntry> socket_entries(std::string_view table) {
  std::vector<SocketEntry> entries;
  while (!table.empty()) {
    const std::size_t end = std::min(table.find('\n'), table.size());
    if (std::optional<SocketEntry> entry = parse_socket_line(table.substr(0, end))) {
      entries.push_back(*entry);
    }
    table.remove_prefix(std::min(end + 1, table.size()));
  }
  return entries;
}

}  // namespace

std::optional<uint32_t> connection_owner(std::string_view table, const SocketEndpoint& peer,
                                         const SocketEndpoint& listener) {
  for (const SocketEntry& entry : socket_entries(table)) {
    if (entry.inode != 0 && entry.local == peer && entry.remote == listener) return entry.uid;
  }
  return std::nullopt;
}

std::vector<uint32_t> listener_owners(std::string_view table, const SocketEndpoint& target) {
  const bool v4 = std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), target.address.begin());
  SocketEndpoint v4_any;
  std::memcpy(v4_any.address.data(), kMappedPrefix.data(), kMappedPrefix.size());
  const std::array<uint8_t, 16> v6_any{};
  std::vector<uint32_t> owners;
  for (const SocketEntry& entry : socket_entries(table)) {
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
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const std::vector<uint32_t> found = listener_owners(read_file(path), target);
    owners.insert(owners.end(), found.begin(), found.end());
  }
  return owners;
}

std::optional<uint32_t> loopback_peer_owner(const sockaddr_in& peer, const sockaddr_in& listener) {
  const SocketEndpoint from = endpoint_of(peer);
  const SocketEndpoint to = endpoint_of(listener);
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (std::optional<uint32_t> owner = connection_owner(read_file(path), from, to)) return owner;
  }
  return std::nullopt;
}

}  // namespace murva::net
