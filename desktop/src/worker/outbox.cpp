/*
 * Holds results that the service has not settled and offers them again in rounds. keep() appends a
 * result under the mutex and evicts the oldest to stay within the count and byte bounds. deliver()
 * runs a round only once the back-off deadline has passed. round() posts results oldest first
 * within a byte budget, sorts each answer with judge_result_post, and sets the next deadline from
 * redelivery_wait. Every public member takes mutex_, and round() relies on its caller already
 * holding it.
 */
#include "worker/outbox.hpp"

#include <algorithm>
#include <iostream>
#include <utility>

#include "common/text.hpp"

namespace murva::worker {

namespace {

constexpr std::chrono::milliseconds kFirstWait{3000};
constexpr std::chrono::milliseconds kLongestWait{300'000};

void say_dropped(const std::string& command_id, const std::string& why) {
  // The id is the service's text: encoded, so it cannot break or forge a line.
  std::cerr << "murva: agent: the result of command " + text::percent_encode(command_id) +
                   " is dropped " + why + "\n";
}

}  // namespace

// Status 0, 1xx, 3xx, 408, 429 and 5xx all fall through to kKept.
PostVerdict judge_result_post(long status) {
  if (status >= 200 && status < 300) return PostVerdict::kSettled;
  if (status == 401 || status == 403) return PostVerdict::kRefused;
  if (status >= 400 && status < 500 && status != 408 && status != 429) {
    return PostVerdict::kSettled;
  }
  return PostVerdict::kKept;
}

// Example: unsettled 3 doubles 3000 to 12000 ms, and jitter 0.5 gives a share of 0.75, so 9000 ms.
// The loop stops once the cap is reached, so a large count cannot overflow.
std::chrono::milliseconds redelivery_wait(int unsettled, double jitter) {
  if (unsettled <= 0) return std::chrono::milliseconds(0);
  std::chrono::milliseconds wait = kFirstWait;
  for (int i = 1; i < unsettled && wait < kLongestWait; ++i) wait *= 2;
  wait = std::min(wait, kLongestWait);
  const double share = 1.0 - std::clamp(jitter, 0.0, 1.0) / 2;
  return std::chrono::milliseconds(
      static_cast<long long>(static_cast<double>(wait.count()) * share));
}

// The subtraction runs only after cost <= budget has been checked, so it cannot wrap. Example:
// with a 4 MiB budget, 3 MiB already sent and a 2 MiB result, the answer is false.
bool offer_in_round(std::size_t sent, std::size_t cost, std::size_t budget) {
  return sent == 0 || (cost <= budget && sent <= budget - cost);
}

ResultOutbox::ResultOutbox(std::size_t max_entries, std::size_t max_bytes, Clock now, Jitter jitter)
    : max_entries_(max_entries),
      max_bytes_(max_bytes),
      now_(std::move(now)),
      jitter_(std::move(jitter)),
      random_(std::random_device{}()) {
  // The lambda captures this; a mutex member keeps the object from being copied or moved, so the
  // pointer stays valid. It runs only inside round() with the lock held.
  if (!jitter_) {
    jitter_ = [this] { return std::uniform_real_distribution<double>(0.0, 1.0)(random_); };
  }
}

void ResultOutbox::keep(KeptResult result) {
  std::lock_guard lock(mutex_);
  const std::size_t need = cost(result);
  if (need > max_bytes_) {
    say_dropped(result.command_id, "unsent: it is larger than all kept results may be together");
    return;
  }
  // Since need <= max_bytes_, the loop ends at the latest when the deque is empty.
  while (!kept_.empty() && (kept_.size() >= max_entries_ || bytes_ + need > max_bytes_)) {
    say_dropped(kept_.front().command_id, "unsent: too many results are waiting for the service");
    bytes_ -= cost(kept_.front());
    kept_.pop_front();
  }
  bytes_ += need;
  kept_.push_back(std::move(result));
}

void ResultOutbox::deliver(const Post& post) {
  // Held for the whole round: the agent's rounds and the last one at the end never overlap.
  std::lock_guard lock(mutex_);
  // An empty outbox leaves both the deadline and the unsettled count unchanged.
  if (kept_.empty() || now_() < next_round_) return;
  round(post, kRoundBytes);
}

void ResultOutbox::offer_now() {
  std::lock_guard lock(mutex_);
  // Only the deadline is cleared; unsettled_ stays, so the wait after the next round keeps
  // growing.
  next_round_ = {};
}

void ResultOutbox::deliver_last(const Post& post) {
  std::lock_guard lock(mutex_);
  round(post, max_bytes_);
}

void ResultOutbox::round(const Post& post, std::size_t budget) {
  bool settled = false;
  bool offered = false;
  std::size_t sent = 0;
  for (auto it = kept_.begin(); it != kept_.end();) {
    const std::size_t bytes = cost(*it);
    // The round stops at the first result over budget, even if a smaller one follows, so the
    // oldest-first order holds.
    if (!offer_in_round(sent, bytes, budget)) break;
    sent += bytes;
    offered = true;
    const long status = post(*it);
    // No answer means the service is away: the rest stay untried, but the round still counts as
    // offered for the back-off.
    if (status == 0) break;
    const PostVerdict verdict = judge_result_post(status);
    // The result stays in place, and its bytes still count against this round's budget.
    if (verdict == PostVerdict::kKept) {
      ++it;
      continue;
    }
    if (verdict == PostVerdict::kRefused) {
      say_dropped(it->command_id, "after the service refused the token it was run with (status " +
                                      std::to_string(status) + ")");
    }
    // A refused result leaves the outbox and resets the back-off, just as a settled one does.
    settled = true;
    bytes_ -= bytes;
    it = kept_.erase(it);
  }
  // Only a round over an empty outbox offers nothing, because the first result always goes.
  if (!offered) return;
  unsettled_ = settled ? 0 : unsettled_ + 1;
  next_round_ = now_() + redelivery_wait(unsettled_, jitter_());
}

std::size_t ResultOutbox::size() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

}  // namespace murva::worker
