// Results of queued commands that the service has not taken yet. TallyPrime may already have
// imported what a command carried, and the command is never run again, so its result is the only
// record of what TallyPrime did: a post that the service did not answer is kept and offered
// again, with the same body and the same token, until the service has spoken. Memory only,
// bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>

namespace murva::worker {

struct KeptResult {
  std::string command_id;
  std::string body;  // exactly as first posted
  // The service and the bearer of the cycle that ran the command: a result belongs to the
  // account it was run for, and goes out under no other.
  std::string base;
  std::string token;
};

// What became of one result post, by the answer's status (0: no HTTP answer at all).
enum class PostVerdict {
  kSettled,  // the service has spoken: 2xx, or a 4xx other than 401, 403, 408 and 429
  kRefused,  // 401 or 403: the token it was run with is no longer taken, and will not be again
  kKept,     // try again later: 408, 429, 5xx, a redirect (not followed), no answer
};
PostVerdict judge_result_post(long status);

// The wait before the next round after `unsettled` rounds in a row in which the service
// settled none of the results offered: none after a round that settled one (the next
// heartbeat's round offers again), then 3 s doubling up to 300 s, each drawn down by up to
// half (jitter in [0, 1)) so that desktops refused at the same moment do not come back
// together.
std::chrono::milliseconds redelivery_wait(int unsettled, double jitter);

// Whether a round that has sent `sent` bytes of results offers one of `cost` bytes as well,
// within its budget: the first of a round always goes, however large, or it would never go.
bool offer_in_round(std::size_t sent, std::size_t cost, std::size_t budget);

// Thread-safe: the agent keeps and delivers, and ending the process makes one last round.
class ResultOutbox {
 public:
  static constexpr std::size_t kMaxEntries = 256;
  static constexpr std::size_t kMaxBytes = 64 * 1024 * 1024;
  // At most this much a cycle's round sends: a full outbox would otherwise be 64 MiB from every
  // desktop at the moment the service is least able to take it.
  static constexpr std::size_t kRoundBytes = 4 * 1024 * 1024;

  // Posts a kept result and returns the answer's status, 0 when none came.
  using Post = std::function<long(const KeptResult&)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Jitter = std::function<double()>;  // in [0, 1)

  explicit ResultOutbox(std::size_t max_entries = kMaxEntries, std::size_t max_bytes = kMaxBytes,
                        Clock now = std::chrono::steady_clock::now, Jitter jitter = {});

  // Keeps a result after its post was judged kKept. When full, the oldest results are dropped
  // (a line each on standard error) until this one fits; one larger than the whole bound alone
  // is dropped itself.
  void keep(KeptResult result);

  // A cycle's round, once the back-off allows (redelivery_wait): offers kept results again,
  // oldest first, within kRoundBytes. Settled ones leave; refused ones leave with a line on
  // standard error; one answered kKept with a status stays in its place; the first without any
  // answer ends the round (the service is away). Rounds do not overlap; keep() waits for a
  // round to end.
  void deliver(const Post& post);

  // Lets the next round go at once, whatever the back-off says (after a gap in the agent's time).
  void offer_now();

  // The round at the end of the process: every kept result once, back-off and budget aside.
  void deliver_last(const Post& post);

  std::size_t size() const;
  bool empty() const { return size() == 0; }

 private:
  static std::size_t cost(const KeptResult& r) { return r.command_id.size() + r.body.size(); }
  void round(const Post& post, std::size_t budget);

  const std::size_t max_entries_;
  const std::size_t max_bytes_;
  const Clock now_;
  Jitter jitter_;
  std::minstd_rand random_;
  mutable std::mutex mutex_;
  std::deque<KeptResult> kept_;  // oldest first
  std::size_t bytes_ = 0;
  int unsettled_ = 0;  // rounds in a row that settled nothing
  std::chrono::steady_clock::time_point next_round_{};
};

}  // namespace murva::worker
