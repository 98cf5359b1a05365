#include "platform/threads.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>

namespace murva::platform {

namespace {

// A thread that has finished its task waits a while for the next one, so that a page's steady
// requests cost no thread start and end each. A task never waits for another: with no thread
// idle, it gets a new one.
class Workers {
 public:
  bool run(std::function<void()> body, const char* name) {
    Task task{std::move(body), name};
    {
      std::lock_guard lock(mutex_);
      if (idle_ > 0) {
        --idle_;
        queue_.push_back(std::move(task));
        ready_.notify_one();
        return true;
      }
    }
    try {
      std::thread([this, first = std::move(task)]() mutable { work(std::move(first)); }).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

 private:
  static constexpr std::chrono::seconds kIdleLimit{30};

  struct Task {
    std::function<void()> body;
    const char* name;
  };

  void work(Task task) {
    for (;;) {
      pthread_setname_np(pthread_self(), task.name);
      task.body();
      task.body = nullptr;  // what the task held goes before the thread waits
      std::unique_lock lock(mutex_);
      ++idle_;
      if (!ready_.wait_for(lock, kIdleLimit, [this] { return !queue_.empty(); })) {
        --idle_;
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> queue_;
  int idle_ = 0;  // threads waiting that no queued task has claimed yet
};

}  // namespace

bool spawn_detached(std::function<void()> body, const char* name) {
  // Never destroyed: its threads may still wait when the process ends.
  static auto* workers = new Workers;
  return workers->run(std::move(body), name);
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
