#include "platform/threads.hpp"

#include <pthread.h>

#include <memory>
#include <system_error>

namespace murva::platform {

bool spawn_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

bool run_with_stack(std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stack_bytes);
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        (*static_cast<std::function<void()>*>(arg))();
        return nullptr;
      },
      owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace murva::platform
