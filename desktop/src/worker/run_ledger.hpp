// The commands this agent has sent to TallyPrime, each with its result. The service hands a
// command out again once its lease has lapsed (the desktop slept, or its result posts were
// refused for longer than a lease), and TallyPrime would import the voucher a second time: a
// command id found here is never sent again, its remembered result goes to the service instead.
// Memory only (the program keeps no files), bounded in count and bytes, each entry kept for a day,
// far past the longest lease.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace murva::worker {

// What one TallyPrime call came to, as its result post carries it.
struct RunOutcome {
  int64_t company_id = 0;
  bool answered = false;  // text is TallyPrime's cleaned reply, else the error text
  std::string text;
};

// The result post's body (keys sorted, compact) for an outcome under a fence token.
std::string result_body(const RunOutcome& outcome, int64_t fence_token);

// Time that goes on while the machine sleeps (CLOCK_BOOTTIME): a monotonic clock stops during a
// suspend, and a day of the ledger is a day of the user's.
std::chrono::nanoseconds boot_clock();

// What to do with a command the service hands out.
struct CommandPlan {
  bool run = true;   // send its XML to TallyPrime
  std::string body;  // when not run: the remembered result, under the new fence token
};

class RunLedger {
 public:
  static constexpr std::size_t kMaxEntries = 4096;
  static constexpr std::size_t kMaxBytes = 32 * 1024 * 1024;
  static constexpr std::chrono::hours kKeep{24};

  using Clock = std::function<std::chrono::nanoseconds()>;

  RunLedger() : RunLedger(kMaxEntries, kMaxBytes, boot_clock) {}
  RunLedger(std::size_t max_entries, std::size_t max_bytes, Clock now);

  // Remembers a command sent to TallyPrime, before its result is posted. When full, the oldest
  // go first (a line each on standard error); one larger than the whole bound is still kept,
  // alone, as the command must not run again (a reply is at most 10 MiB).
  void remember(std::string_view base, std::string_view command_id, RunOutcome outcome);

  // The remembered outcome of a command of that service, when it was run within the day.
  std::optional<RunOutcome> find(std::string_view base, std::string_view command_id);

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string base;
    std::string command_id;
    RunOutcome outcome;
    std::chrono::nanoseconds at;
  };
  static std::size_t cost(const Entry& e) {
    return e.base.size() + e.command_id.size() + e.outcome.text.size();
  }
  void drop_expired();

  std::size_t max_entries_;
  std::size_t max_bytes_;
  Clock now_;
  std::deque<Entry> entries_;  // oldest first
  std::size_t bytes_ = 0;
};

// The rule for a handed-out command id: a new one runs; one run before is not sent to TallyPrime
// again, its remembered result goes under the fence token of this lease. No answer of the
// service to a result post changes what is remembered: a 409 means the lease was taken back and
// the command will be handed out again, and then it gets this result.
CommandPlan plan_command(RunLedger& ledger, std::string_view base, std::string_view command_id,
                         int64_t fence_token);

}  // namespace murva::worker
