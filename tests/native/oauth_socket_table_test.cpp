// Reading the kernel's TCP socket tables for the owner of a loopback connection's other end.
// The lines are as a little-endian kernel writes them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <optional>
#include <string>

#include "oauth/socket_table.hpp"

namespace murva::oauth {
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

}  // namespace
}  // namespace murva::oauth
