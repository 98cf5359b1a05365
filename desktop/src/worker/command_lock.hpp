#pragma once

#include <mutex>

namespace murva::worker {

// Held by the agent while it is inside a queued TallyPrime command (from fetching it to posting
// its result). Whoever must end the process without losing a result takes it first.
struct CommandLock {
  std::mutex mutex;
};

}  // namespace murva::worker
