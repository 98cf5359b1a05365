/*
 * Keeps an in-memory record of commands already sent to TallyPrime and turns a remembered outcome
 * back into a result post body. remember stamps each entry with the injected clock, first drops
 * entries older than kKeep, then evicts from the front until the count and byte bounds admit the
 * new one. find and plan_command look entries up by service base and command id. bytes_ is the sum
 * of cost() over entries_ and is adjusted on every push and pop.
 */
#include "worker/run_ledger.hpp"

#include <time.h>

#include <iostream>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace murva::worker {

std::string result_body(const RunOutcome& outcome, int64_t fence_token) {
  using json = nlohmann::json;
  json body = json::object();
  body["company_id"] = outcome.company_id;
  // error and raw are exclusive: an answered outcome puts its text in raw and null in error, an
  // unanswered one the reverse, e.g. {answered=false, text="Tally is not reachable…"} gives that
  // text as error and raw null.
  body["error"] = outcome.answered ? json(nullptr) : json(outcome.text);
  body["fence_token"] = fence_token;
  body["raw"] = outcome.answered ? json(outcome.text) : json(nullptr);
  // Plain json keeps its keys sorted; replacing bad UTF-8 keeps dump() from throwing.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::chrono::nanoseconds boot_clock() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

RunLedger::RunLedger(std::size_t max_entries, std::size_t max_bytes, Clock now)
    : max_entries_(max_entries), max_bytes_(max_bytes), now_(std::move(now)) {}

void RunLedger::drop_expired() {
  const std::chrono::nanoseconds now = now_();
  // Entries are pushed in clock order, so the expired ones sit at the front; an entry exactly
  // kKeep old (24 h) already counts as expired.
  while (!entries_.empty() && now - entries_.front().at >= kKeep) {
    bytes_ -= cost(entries_.front());
    entries_.pop_front();
  }
}

void RunLedger::remember(std::string_view base, std::string_view command_id, RunOutcome outcome) {
  drop_expired();
  Entry entry{std::string(base), std::string(command_id), std::move(outcome), now_()};
  const std::size_t need = cost(entry);
  // The loop ends once entries_ is empty, so an entry whose cost alone exceeds max_bytes_ is still
  // pushed. With 4096 entries held, one is evicted before the push.
  while (!entries_.empty() && (entries_.size() >= max_entries_ || bytes_ + need > max_bytes_)) {
    // The id is the service's text: encoded, so it cannot break or forge a line.
    std::cerr << "murva: agent: command " + text::percent_encode(entries_.front().command_id) +
                     " is forgotten early: too many commands ran in a day\n";
    bytes_ -= cost(entries_.front());
    entries_.pop_front();
  }
  bytes_ += need;
  entries_.push_back(std::move(entry));
}

std::optional<RunOutcome> RunLedger::find(std::string_view base, std::string_view command_id) {
  drop_expired();
  // Newest first: an id is remembered once, as it is never run again.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    // Both base and id must match: the same id from another service is a different command.
    if (it->command_id == command_id && it->base == base) return it->outcome;
  }
  return std::nullopt;
}

CommandPlan plan_command(RunLedger& ledger, std::string_view base, std::string_view command_id,
                         int64_t fence_token) {
  std::optional<RunOutcome> ran = ledger.find(base, command_id);
  // A default plan has run set to true and an empty body.
  if (!ran) return {};
  return {false, result_body(*ran, fence_token)};
}

}  // namespace murva::worker
