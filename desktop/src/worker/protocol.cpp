#include "worker/protocol.hpp"

#include <chrono>
#include <iostream>
#include <limits>

#include "common/curl.hpp"
#include "common/text.hpp"
#include "platform/system_proxy.hpp"
#include "worker/tally_client.hpp"
#include "worker/tally_port.hpp"

namespace murva::worker {

namespace {

constexpr long kOverallTimeoutSecs = 130;
constexpr std::chrono::seconds kConnectTimeout{30};
constexpr uint64_t kCommandTimeoutSecs = 900;
// Far above any real answer (a command's XML is what grows: a voucher is a few kilobytes), so
// only a broken service or something in its place is cut off.
constexpr size_t kMaxAnswerBytes = 64 * 1024 * 1024;

using json = nlohmann::json;

struct ServiceAnswer {
  long status = 0;
  std::string body;
};

std::string compact(const json& doc) {
  // Plain json keeps its keys sorted; replacing bad UTF-8 keeps dump() from throwing.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

// One request on a fresh handle; any HTTP answer comes back, whatever its status. No redirect is
// followed: curl would turn a POST into a GET without its body on 302 and 303, and carry a result
// to another address on 307, so a redirect is never taken for a delivery.
Result<ServiceAnswer> service_exchange(const std::string& url, std::string_view token,
                                       const std::string* json_body) {
  // A line break in the token would smuggle a header of its own into the request.
  if (token.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return unexpected(std::string("the token holds a line break or a nul"));
  }
  curl::Transfer transfer;
  curl::BoundedBody& body = transfer.body;
  body.limit = kMaxAnswerBytes;
  curl::Easy easy = curl::start(url, kConnectTimeout, transfer);
  if (!easy) return unexpected(std::string("no HTTP client"));
  CURL* h = easy.get();
  curl::Slist headers;
  curl::append(headers, "Authorization: Bearer " + std::string(token));
  if (json_body != nullptr) {
    curl::append(headers, "Content-Type: application/json");
    curl::append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, json_body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kOverallTimeoutSecs);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // The way the page's requests to the same service go: behind an office proxy the agent would
  // otherwise reach nothing.
  curl::use_system_proxies(h, platform::system_proxies(url));
  CURLcode rc = curl_easy_perform(h);
  if (body.over_limit) {
    std::string text =
        url + ": the answer is larger than " + std::to_string(kMaxAnswerBytes >> 20) + " MiB";
    // The one failure that the service's next answer is not likely to mend: worth a line.
    std::cerr << "murva: agent: " + text + "; dropped, the next cycle starts over\n";
    return unexpected(std::move(text));
  }
  if (rc != CURLE_OK) return unexpected(std::string(curl_easy_strerror(rc)));
  ServiceAnswer answer;
  answer.body = std::move(body.bytes);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

// Transport failures, redirects and statuses of 400 or above fail.
Result<ServiceAnswer> service_request(const std::string& url, std::string_view token,
                                      const std::string* json_body) {
  Result<ServiceAnswer> answer = service_exchange(url, token, json_body);
  if (answer && answer->status >= 300) {
    return unexpected(url + ": status code " + std::to_string(answer->status));
  }
  return answer;
}

// The status of a result post's answer, 0 when none came.
long post_result(const KeptResult& result) {
  Result<ServiceAnswer> answer = service_exchange(
      result.base + "/api/desktop/command-result/" + text::percent_encode(result.command_id),
      result.token, &result.body);
  return answer ? answer->status : 0;
}

Result<json> parse_answer(Result<ServiceAnswer> answer) {
  if (!answer) return unexpected(std::move(answer).error());
  json doc = json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return unexpected(std::string("the answer is not JSON"));
  return doc;
}

const json* field(const json& doc, const char* key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

}  // namespace

bool json_true(const json& doc, const char* key) {
  const json* value = field(doc, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::optional<int64_t> json_int64(const json& doc, const char* key) {
  const json* value = field(doc, key);
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    uint64_t u = value->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  return value->get<int64_t>();
}

std::optional<std::string> json_string(const json& doc, const char* key) {
  const json* value = field(doc, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::string service_base(std::string_view api_base) {
  size_t end = api_base.find_last_not_of('/');
  return std::string(api_base.substr(0, end == std::string_view::npos ? 0 : end + 1));
}

std::string heartbeat_body(std::string_view worker_id, const std::optional<std::string>& open_name,
                           const std::optional<std::string>& open_guid, bool tally_online,
                           int64_t company_id) {
  json body = json::object();
  body["company_id"] = company_id;
  body["open_gstin"] = nullptr;
  body["open_guid"] = open_guid ? json(*open_guid) : json(nullptr);
  body["open_name"] = open_name ? json(*open_name) : json(nullptr);
  body["tally_online"] = tally_online;
  body["worker_id"] = worker_id;
  return compact(body);
}

Result<Binding> fetch_binding(std::string_view api_base, std::string_view token) {
  Result<json> doc = parse_answer(
      service_request(service_base(api_base) + "/api/desktop/binding", token, nullptr));
  if (!doc) return unexpected(std::move(doc).error());
  Binding binding;
  binding.bound = json_true(*doc, "bound");
  if (binding.bound) {
    binding.company_id = json_int64(*doc, "company_id");
    binding.company_name = json_string(*doc, "company_name");
    binding.company_guid = json_string(*doc, "company_guid");
  }
  return binding;
}

Result<json> send_heartbeat(std::string_view api_base, std::string_view token,
                            std::string_view worker_id, const std::optional<std::string>& open_name,
                            const std::optional<std::string>& open_guid, bool tally_online,
                            int64_t company_id) {
  std::string body = heartbeat_body(worker_id, open_name, open_guid, tally_online, company_id);
  return parse_answer(
      service_request(service_base(api_base) + "/api/desktop/heartbeat", token, &body));
}

CommandStep poll_and_run_command(std::string_view api_base, std::string_view token,
                                 std::string_view worker_id, int64_t fence_token,
                                 int64_t company_id, ResultOutbox& outbox, RunLedger& ledger) {
  std::string base = service_base(api_base);
  // worker_id is the page's text: encoded, so "&" or "#" in it cannot add or cut query fields.
  std::string url =
      base + "/api/desktop/next-command?worker_id=" + text::percent_encode(worker_id) +
      "&fence_token=" + std::to_string(fence_token) + "&company_id=" + std::to_string(company_id);
  Result<ServiceAnswer> answer = service_request(url, token, nullptr);
  if (!answer || answer->status == 204) return CommandStep::kNone;
  Result<json> command = parse_answer(std::move(answer));
  if (!command) return CommandStep::kNone;
  std::optional<std::string> command_id = json_string(*command, "command_id");
  if (!command_id || command_id->empty()) return CommandStep::kNone;

  CommandPlan plan = plan_command(ledger, base, *command_id, fence_token);
  if (!plan.run) {
    // Run before, under a lease that has lapsed since: TallyPrime has done it once already.
    KeptResult kept{std::move(*command_id), std::move(plan.body), std::move(base),
                    std::string(token)};
    if (judge_result_post(post_result(kept)) == PostVerdict::kKept) outbox.keep(std::move(kept));
    return CommandStep::kRan;
  }
  std::string xml = json_string(*command, "xml").value_or(std::string());

  TallyCall call = call_tally(xml, kTallyPort, kCommandTimeoutSecs);
  RunOutcome outcome{company_id, call.reply.has_value(),
                     call.reply ? std::move(*call.reply) : std::move(call.reply).error()};
  std::string body = result_body(outcome, fence_token);
  // What never reached TallyPrime may run when the service hands it out again.
  if (call.sent) ledger.remember(base, *command_id, std::move(outcome));
  KeptResult kept{std::move(*command_id), std::move(body), std::move(base), std::string(token)};
  if (judge_result_post(post_result(kept)) == PostVerdict::kKept) outbox.keep(std::move(kept));
  return call.answering ? CommandStep::kRan : CommandStep::kTallyGone;
}

void deliver_kept_results(ResultOutbox& outbox) {
  outbox.deliver(post_result);
}

void deliver_last_results(ResultOutbox& outbox) {
  outbox.deliver_last(post_result);
}

}  // namespace murva::worker
