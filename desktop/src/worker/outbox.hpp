// Results of queued commands that the service has not taken yet. TallyPrime may already have
// imported what a command carried, and the command is never run again, so its result is the only
// record of what TallyPrime did: a post that the service did not answer is kept and posted again,
// with the same body, until the service has spoken. Memory only, bounded.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace murva::worker {

struct KeptResult {
  std::string command_id;
  std::string body;  // exactly as first posted
};

// What became of one result post, by the answer's status (0: no HTTP answer at all).
enum class PostVerdict {
  kSettled,  // the service has spoken: 2xx, or a 4xx other than 408 and 429
  kKept,     // try again later: 408, 429, 5xx, a redirect (not followed), no answer
};
PostVerdict judge_result_post(long status);

// Thread-safe: the agent keeps and delivers, and ending the process makes one last round.
class ResultOutbox {
 public:
  static constexpr std::size_t kMaxEntries = 256;
  static constexpr std::size_t kMaxBytes = 64 * 1024 * 1024;

  // Posts a kept result and returns the answer's status, 0 when none came.
  using Post = std::function<long(const KeptResult&)>;

  explicit ResultOutbox(std::size_t max_entries = kMaxEntries, std::size_t max_bytes = kMaxBytes)
      : max_entries_(max_entries), max_bytes_(max_bytes) {}

  // Keeps a result after its post was judged kKept. When full, the oldest results are dropped
  // (a line each on standard error) until this one fits; one larger than the whole bound alone
  // is dropped itself.
  void keep(KeptResult result);

  // Posts every kept result again, oldest first. Settled ones leave; one answered kKept with a
  // status stays in its place; the first without any answer ends the round (the service is
  // away). Rounds do not overlap; keep() waits for a round to end.
  void deliver(const Post& post);

  std::size_t size() const;
  bool empty() const { return size() == 0; }

 private:
  static std::size_t cost(const KeptResult& r) { return r.command_id.size() + r.body.size(); }

  const std::size_t max_entries_;
  const std::size_t max_bytes_;
  mutable std::mutex mutex_;
  std::deque<KeptResult> kept_;  // oldest first
  std::size_t bytes_ = 0;
};

}  // namespace murva::worker
