// A bound on the page's request commands (api_fetch, api_fetch_binary, api_multipart) open at
// once. Each holds a thread and a connection until it is answered, and a service that accepts
// and never answers is only given up on after the no-progress backstop: without a bound the
// page's polls would use up the process's threads and descriptors. Past the bound a call fails at
// once; nothing waits in a queue.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

namespace murva {

class OpenRequests {
 public:
  // Well under the usual limit of 1,024 open files (a request holds about three).
  static constexpr std::size_t kLimit = 64;

  // Managed state; tests manage a lower bound.
  explicit OpenRequests(std::size_t limit = kLimit) : limit_(limit) {}

  // A place for one request, held until it is dropped; null when the bound is reached.
  std::shared_ptr<void> take();
  std::size_t limit() const { return limit_; }

 private:
  struct Count {
    std::mutex mutex;
    std::size_t open = 0;
  };
  const std::size_t limit_;
  std::shared_ptr<Count> count_ = std::make_shared<Count>();
};

}  // namespace murva
