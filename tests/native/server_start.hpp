// Start-up of the tests' cpp-httplib servers, which run on a thread of their own.
#pragma once

#include <chrono>
#include <thread>

namespace test_servers {

// Waits until the server accepts connections; false after ten seconds (a server whose socket
// could not be bound never starts).
template <class Server>
bool wait_until_running(const Server& server) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server.is_running()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace test_servers
