/*
 * Checks the port probe against a live loopback listener: the port reads as open while the socket
 * listens, and as closed once it is shut and the connection is refused.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "worker/tally_port.hpp"

namespace murva::worker {
namespace {

TEST(TallyPortOpen, OpenAndClosedLoopbackPorts) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Port 0 is left in place, so bind takes any free port and getsockname reads the chosen number
  // back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  uint16_t port = ntohs(addr.sin_port);

  EXPECT_TRUE(tally_port_open(port));
  close(fd);
  EXPECT_FALSE(tally_port_open(port));  // closed now: refused at once
}

}  // namespace
}  // namespace murva::worker
