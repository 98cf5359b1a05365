// Threads as the program uses them: detached task threads (kept a while for the next task), the
// start-up context thread with a large stack, and blocking work handed to its own thread whose
// escaped exception is reported.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "common/result.hpp"

namespace murva::platform {

// Runs body on a thread of its own, one that an earlier task left idle or a new one, and does
// not wait for it; false when the system cannot create a thread. The thread carries `name` (at
// most 15 characters) while the task runs, so that a look at the process tells its threads'
// work apart.
bool spawn_detached(std::function<void()> body, const char* name = "task");

// Runs body on a new thread with the given stack size and waits for it; false when the
// thread cannot be created.
bool run_with_stack(std::size_t stack_bytes, std::function<void()> body);

// Runs blocking work on a thread of its own and waits for it. An exception that escapes the
// work comes back as the error text (the caller adds its "join error" prefix).
template <class T>
Result<T, std::string> run_blocking(std::function<T()> work) {
  std::packaged_task<T()> task(std::move(work));
  std::future<T> done = task.get_future();
  try {
    std::thread(std::move(task)).join();
    return done.get();
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  } catch (...) {
    return unexpected(std::string("unknown panic"));
  }
}

}  // namespace murva::platform
