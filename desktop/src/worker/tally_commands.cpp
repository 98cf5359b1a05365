/*
 * Runs TallyPrime requests on a thread of their own through platform::run_blocking and shapes the
 * replies for the caller. tally_dispatch and tally_list_companies return the cleaned XML reply as
 * a JSON string literal; tally_companies_json returns the JSON built from the parsed company list,
 * always on kTallyPort. Errors from post_to_tally pass through unchanged; only a failed join gets
 * the "tally task join error: " prefix.
 */
#include "worker/tally_commands.hpp"

#include <nlohmann/json.hpp>

#include <functional>

#include "platform/threads.hpp"
#include "worker/companies.hpp"
#include "worker/tally_client.hpp"
#include "worker/tally_port.hpp"

namespace murva::worker {

namespace {

// Seconds given to post_to_tally as its time-out.
constexpr uint64_t kListCompaniesTimeoutSecs = 60;
constexpr uint64_t kCompaniesJsonTimeoutSecs = 30;

// Runs a blocking body on a thread of its own; an escaped exception becomes the join error.
Result<std::string> on_blocking_thread(std::function<Result<std::string>()> body) {
  auto joined = platform::run_blocking<Result<std::string>>(std::move(body));
  if (!joined) return unexpected("tally task join error: " + joined.error());
  return std::move(*joined);
}

std::string encode_json_string(const std::string& text) {
  // The result includes its quotes and escapes, so the reply a"b becomes "a\"b"; invalid UTF-8 is
  // replaced rather than throwing.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::string> run_tally_dispatch(const std::string& xml, uint16_t port,
                                       uint64_t timeout_secs) {
  return post_to_tally(xml, port, timeout_secs);
}

Result<std::string> fetch_loaded_companies_xml(uint16_t port) {
  return post_to_tally(LIST_OF_LOADED_COMPANIES_REQUEST, port, kListCompaniesTimeoutSecs);
}

Result<std::string> load_tally_companies() {
  auto reply =
      post_to_tally(LIST_OF_LOADED_COMPANIES_REQUEST, kTallyPort, kCompaniesJsonTimeoutSecs);
  // The error text is returned as it is, and no company JSON is built.
  if (!reply) return unexpected(std::move(reply).error());
  return companies_json(parse_companies(*reply));
}

}  // namespace

Result<std::string> tally_dispatch(uint16_t port, const std::string& xml, uint64_t timeout_secs) {
  auto reply = on_blocking_thread([&] { return run_tally_dispatch(xml, port, timeout_secs); });
  if (!reply) return reply;
  return encode_json_string(*reply);
}

Result<std::string> tally_list_companies(uint16_t port) {
  auto reply = on_blocking_thread([port] { return fetch_loaded_companies_xml(port); });
  if (!reply) return reply;
  return encode_json_string(*reply);
}

Result<std::string> tally_companies_json() {
  return on_blocking_thread(load_tally_companies);
}

}  // namespace murva::worker
