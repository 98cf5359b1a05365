#include "worker/outbox.hpp"

#include <iostream>
#include <utility>

#include "common/text.hpp"

namespace murva::worker {

namespace {

void say_dropped(const std::string& command_id, const char* why) {
  // The id is the service's text: encoded, so it cannot break or forge a line.
  std::cerr << "murva: agent: the result of command " + text::percent_encode(command_id) +
                   " is dropped unsent: " + why + "\n";
}

}  // namespace

PostVerdict judge_result_post(long status) {
  if (status >= 200 && status < 300) return PostVerdict::kSettled;
  if (status >= 400 && status < 500 && status != 408 && status != 429) {
    return PostVerdict::kSettled;
  }
  return PostVerdict::kKept;
}

void ResultOutbox::keep(KeptResult result) {
  std::lock_guard lock(mutex_);
  const std::size_t need = cost(result);
  if (need > max_bytes_) {
    say_dropped(result.command_id, "it is larger than all kept results may be together");
    return;
  }
  while (!kept_.empty() && (kept_.size() >= max_entries_ || bytes_ + need > max_bytes_)) {
    say_dropped(kept_.front().command_id, "too many results are waiting for the service");
    bytes_ -= cost(kept_.front());
    kept_.pop_front();
  }
  bytes_ += need;
  kept_.push_back(std::move(result));
}

void ResultOutbox::deliver(const Post& post) {
  // Held for the whole round: the agent's rounds and the last one at the end never overlap.
  std::lock_guard lock(mutex_);
  for (auto it = kept_.begin(); it != kept_.end();) {
    const long status = post(*it);
    if (status == 0) return;
    if (judge_result_post(status) == PostVerdict::kKept) {
      ++it;
      continue;
    }
    bytes_ -= cost(*it);
    it = kept_.erase(it);
  }
}

std::size_t ResultOutbox::size() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

}  // namespace murva::worker
