// Reading the kernel's TCP socket tables for the owner of a loopback connection's other end and
// of the listeners a connection would reach. The lines are as a little-endian kernel writes them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/socket_table.hpp"

namespace murva::net {
namespace {

SocketEndpoint loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return endpoint_of(address);
}

constexpr const char* kHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode";

TEST(SocketTable, ParsesIpv4AndIpv6LinesAndRefusesTheRest) {
  // 127.0.0.1:37680 -> 127.0.0.1:8080, uid 1000, inode 4242.
  const auto v4 = parse_socket_line(
      "   3: 0100007F:9330 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 "
      "4242 1 0000000000000000 20 4 30 10 -1");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->local, loopback(37680));
  EXPECT_EQ(v4->remote, loopback(8080));
  EXPECT_EQ(v4->uid, 1000u);
  EXPECT_EQ(v4->inode, 4242u);

  // An IPv6 socket connected to the IPv4 listener: ::ffff:127.0.0.1 in tcp6.
  const auto mapped = parse_socket_line(
      "   0: 0000000000000000FFFF00000100007F:9330 0000000000000000FFFF00000100007F:1F90 01 "
      "00000000:00000000 00:00000000 00000000 65534        0 77 1 0000000000000000 20 4 1 10 -1");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->local, loopback(37680));
  EXPECT_EQ(mapped->uid, 65534u);

  // ::1 is no IPv4 address.
  const auto v6 = parse_socket_line(
      "   1: 00000000000000000000000001000000:9330 00000000000000000000000001000000:1F90 01 "
      "00000000:00000000 00:00000000 00000000     0        0 78 1");
  ASSERT_TRUE(v6);
  EXPECT_NE(v6->local, loopback(37680));
  EXPECT_EQ(v6->local.address[15], 1);

  const char* const not_lines[] = {
      kHeading,
      "",
      "   3: 0100007F:9330 0100007F:1F90 01 00000000:00000000 00:00000000",
      "   3 0100007F:9330 0100007F:1F90 01 0:0 00:0 0 1000 0 4242",
      "   x: 0100007F:9330 0100007F:1F90 01 0:0 00:0 0 1000 0 4242",
      "   3: 100007F:9330 0100007F:1F90 01 0:0 00:0 0 1000 0 4242",
      "   3: 0100007F:933 0100007F:1F90 01 0:0 00:0 0 1000 0 4242",
      "   3: 0100007G:9330 0100007F:1F90 01 0:0 00:0 0 1000 0 4242",
      "   3: 0100007F9330 0100007F:1F90 01 0:0 00:0 0 1000 0 4242",
      "   3: 0100007F:9330 0100007F:1F90 01 0:0 00:0 0 -1 0 4242",
      "   3: 0100007F:9330 0100007F:1F90 01 0:0 00:0 0 99999999999 0 4242",
      "   3: 0100007F:9330 0100007F:1F90 01 0:0 00:0 0 1000 0 42x",
  };
  for (const char* line : not_lines) {
    EXPECT_FALSE(parse_socket_line(line)) << line;
  }
}

TEST(SocketTable, TheOwnerIsThatOfTheLiveSocketAtThePeersEndFacingTheListener) {
  const SocketEndpoint peer = loopback(37680);     // 9330
  const SocketEndpoint listener = loopback(8080);  // 1F90
  // The listener itself, our accepted end (the ends swapped), a connection of the same port to
  // another listener, one from 127.0.0.2, a TIME_WAIT leftover of the same ends (uid 0, no
  // inode), and last the peer's socket.
  const std::string listening =
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 10 1\n";
  const std::string accepted =
      "   1: 0100007F:1F90 0100007F:9330 01 00000000:00000000 00:00000000 00000000  1000 0 11 1\n";
  const std::string elsewhere =
      "   2: 0100007F:9330 0100007F:1F91 01 00000000:00000000 00:00000000 00000000  2000 0 12 1\n";
  const std::string other_address =
      "   3: 0200007F:9330 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  2001 0 13 1\n";
  const std::string time_wait =
      "   4: 0100007F:9330 0100007F:1F90 06 00000000:00000000 03:00000F9A 00000000     0 0 0 3\n";
  const std::string theirs =
      "   5: 0100007F:9330 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 65534 0 14 1\n";
  const std::string mine =
      "   5: 0100007F:9330 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000 0 14 1";

  struct Case {
    std::string table;
    std::optional<uint32_t> owner;
  };
  const std::string before =
      std::string(kHeading) + "\n" + listening + accepted + elsewhere + other_address + time_wait;
  const Case cases[] = {
      {before + theirs, 65534u}, {before + mine, 1000u},  // no line feed at the end
      {before, std::nullopt},  // gone, or only a leftover of the kernel's
      {"", std::nullopt},        {kHeading, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(connection_owner(c.table, peer, listener), c.owner) << c.table;
  }
}

std::optional<SocketEndpoint> address(int family, const char* text, uint16_t port) {
  sockaddr_storage storage{};
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    if (inet_pton(AF_INET, text, &v4->sin_addr) != 1) return std::nullopt;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    if (inet_pton(AF_INET6, text, &v6->sin6_addr) != 1) return std::nullopt;
  }
  return endpoint_of(reinterpret_cast<const sockaddr*>(&storage));
}

TEST(SocketTable, TheListenersAConnectionWouldReachAndTheirOwners) {
  // Port 9000 is 2328 in hex.
  const std::string v4_loopback =  // 127.0.0.1:9000, uid 1000
      "   0: 0100007F:2328 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 10 1\n";
  const std::string v4_any =  // 0.0.0.0:9000, uid 65534
      "   1: 00000000:2328 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534 0 11 1\n";
  const std::string v4_other_address =  // 127.0.0.2:9000
      "   2: 0200007F:2328 00000000:0000 0A 00000000:00000000 00:00000000 00000000  2000 0 12 1\n";
  const std::string v4_other_port =  // 127.0.0.1:9001
      "   3: 0100007F:2329 00000000:0000 0A 00000000:00000000 00:00000000 00000000  2001 0 13 1\n";
  const std::string v4_connected =  // a connection from port 9000, not a listener
      "   4: 0100007F:2328 0100007F:9330 01 00000000:00000000 00:00000000 00000000  2002 0 14 1\n";
  const std::string v6_loopback =  // [::1]:9000, uid 1000
      "   0: 00000000000000000000000001000000:2328 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1000 0 20 1\n";
  const std::string v6_any =  // [::]:9000, uid 65534: takes IPv4 connections as well
      "   1: 00000000000000000000000000000000:2328 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000 65534 0 21 1\n";
  const std::string v6_mapped =  // [::ffff:127.0.0.1]:9000, uid 3000
      "   2: 0000000000000000FFFF00000100007F:2328 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  3000 0 22 1\n";

  const std::optional<SocketEndpoint> to_v4 = address(AF_INET, "127.0.0.1", 9000);
  const std::optional<SocketEndpoint> to_v6 = address(AF_INET6, "::1", 9000);
  const std::optional<SocketEndpoint> to_mapped = address(AF_INET6, "::ffff:127.0.0.1", 9000);
  ASSERT_TRUE(to_v4 && to_v6 && to_mapped);
  EXPECT_EQ(*to_v4, *to_mapped);
  EXPECT_FALSE(endpoint_of(nullptr));

  struct Case {
    const char* name;
    std::string table;
    SocketEndpoint target;
    std::vector<uint32_t> owners;
  };
  const std::string noise =
      std::string(kHeading) + "\n" + v4_other_address + v4_other_port + v4_connected;
  const std::vector<Case> cases = {
      {"v4 listener", noise + v4_loopback, *to_v4, {1000}},
      {"v4 wildcard", noise + v4_any, *to_v4, {65534}},
      {"both v4", noise + v4_loopback + v4_any, *to_v4, {1000, 65534}},
      {"nothing listens", noise, *to_v4, {}},
      {"v4 listeners do not take ::1", noise + v4_loopback + v4_any, *to_v6, {}},
      {"v6 listener", std::string(kHeading) + "\n" + v6_loopback, *to_v6, {1000}},
      {"v6 wildcard takes ::1", v6_any, *to_v6, {65534}},
      {"v6 wildcard takes IPv4 too", v6_any, *to_v4, {65534}},
      {"v6 bound to the mapped address", v6_mapped + v6_loopback, *to_v4, {3000}},
      {"another port", noise + v4_loopback, *address(AF_INET, "127.0.0.1", 9001), {2001}},
      {"empty table", "", *to_v4, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(listener_owners(parse_socket_table(c.table), c.target), c.owners) << c.name;
  }
}

// The machine's own listeners, as the kernel reports them: each family's loopback and
// wildcard, owned by this process's user, and gone once closed.
TEST(SocketTable, ThisMachinesListenersAndTheirOwners) {
  struct Case {
    const char* name;
    int family;
    const char* bound;
    const char* target;
  };
  const Case cases[] = {
      {"v4 loopback", AF_INET, "127.0.0.1", "127.0.0.1"},
      {"v4 wildcard", AF_INET, "0.0.0.0", "127.0.0.1"},
      {"v6 loopback", AF_INET6, "::1", "::1"},
      {"v6 wildcard, reached over IPv4", AF_INET6, "::", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    sockaddr_storage storage{};
    socklen_t size = 0;
    if (c.family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      v4->sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, c.bound, &v4->sin_addr), 1);
      size = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      v6->sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, c.bound, &v6->sin6_addr), 1);
      size = sizeof *v6;
    }
    const int fd = socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&storage), size), 0) << c.name;
    ASSERT_EQ(listen(fd, 4), 0) << c.name;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size), 0) << c.name;
    const std::optional<SocketEndpoint> bound = endpoint_of(reinterpret_cast<sockaddr*>(&storage));
    ASSERT_TRUE(bound) << c.name;
    const std::optional<SocketEndpoint> target =
        address(std::string_view(c.target).find(':') == std::string_view::npos ? AF_INET : AF_INET6,
                c.target, bound->port);
    ASSERT_TRUE(target) << c.name;
    EXPECT_EQ(local_listener_owners(*target), std::vector<uint32_t>{geteuid()}) << c.name;
    close(fd);
    EXPECT_EQ(local_listener_owners(*target), std::vector<uint32_t>{}) << c.name;
  }
}

}  // namespace
}  // namespace murva::net
