// The agent's four requests to the service under "/api/desktop/": binding, heartbeat, next
// command and command result. Blocking; called from the agent thread (and, for kept results,
// from the end of the process). No redirect is followed.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "worker/outbox.hpp"
#include "worker/run_ledger.hpp"

namespace murva::worker {

// The binding answer as the agent reads it; the three values only when `bound` is true.
struct Binding {
  bool bound = false;
  std::optional<int64_t> company_id;
  std::optional<std::string> company_name;
  std::optional<std::string> company_guid;
};

// Reading answers by key: a missing key, a document that is no object or a value of another
// type counts as absent (as false for the boolean).
bool json_true(const nlohmann::json& doc, const char* key);
// Only JSON integers that fit in int64 (no 12.0, no wrap-around above the range).
std::optional<int64_t> json_int64(const nlohmann::json& doc, const char* key);
std::optional<std::string> json_string(const nlohmann::json& doc, const char* key);

// api_base without its trailing "/" (any number of them).
std::string service_base(std::string_view api_base);

// Compact JSON with sorted keys, as every request body of the service goes out.
std::string heartbeat_body(std::string_view worker_id, const std::optional<std::string>& open_name,
                           const std::optional<std::string>& open_guid, bool tally_online,
                           int64_t company_id);

Result<Binding> fetch_binding(std::string_view api_base, std::string_view token);

// The heartbeat's answer, any JSON value.
Result<nlohmann::json> send_heartbeat(std::string_view api_base, std::string_view token,
                                      std::string_view worker_id,
                                      const std::optional<std::string>& open_name,
                                      const std::optional<std::string>& open_guid,
                                      bool tally_online, int64_t company_id);

// What one command step came to.
enum class CommandStep {
  kNone,       // nothing was run (no command, or no usable answer): the step ends
  kRan,        // run (or run before) and its outcome posted (or kept): the next command may be
               // fetched
  kTallyGone,  // run, but TallyPrime stopped answering: its outcome is posted as ever, and the
               // step ends so that the commands still queued wait for the next cycle's probe
};

// Fetches the next queued command, runs its XML against TallyPrime on port 9000 (unless the
// ledger has run it before: plan_command) and posts the outcome; a post that the service did not
// take (judge_result_post) goes into the outbox with this call's service and token.
CommandStep poll_and_run_command(std::string_view api_base, std::string_view token,
                                 std::string_view worker_id, int64_t fence_token,
                                 int64_t company_id, ResultOutbox& outbox, RunLedger& ledger);

// A cycle's delivery round of the outbox (ResultOutbox::deliver), each result to the service
// and with the token it was kept with.
void deliver_kept_results(ResultOutbox& outbox);
// The last round at the end of the process (ResultOutbox::deliver_last).
void deliver_last_results(ResultOutbox& outbox);

}  // namespace murva::worker
