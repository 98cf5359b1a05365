// Session pushes, one per input line, applied in turn to one state. After each: text that is
// not JSON changed nothing; otherwise the token is the push's non-empty "token" string or
// absent, and "api_base" and "worker_id" were replaced only by non-empty strings, so once set
// they never become empty again.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "worker/session.hpp"

namespace {

using murva::worker::SessionFields;

std::optional<std::string> non_empty_text(const nlohmann::json& doc, const char* key) {
  if (!doc.is_object() || !doc.contains(key) || !doc[key].is_string()) return std::nullopt;
  std::string text = doc[key].get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

SessionFields expected_after(const SessionFields& before, std::string_view push) {
  const auto doc = nlohmann::json::parse(push, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return before;
  SessionFields after = before;
  after.token = non_empty_text(doc, "token");
  if (auto api_base = non_empty_text(doc, "api_base")) after.api_base = *api_base;
  if (auto worker_id = non_empty_text(doc, "worker_id")) after.worker_id = *worker_id;
  return after;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view pushes(reinterpret_cast<const char*>(data), size);
  murva::worker::SessionState state;
  state.fields = {"http://127.0.0.1:8787", "worker-1", "token-1"};

  while (!pushes.empty()) {
    const std::size_t end = pushes.find('\n');
    const std::string_view push = pushes.substr(0, end);
    pushes.remove_prefix(end == std::string_view::npos ? pushes.size() : end + 1);

    const SessionFields expected = expected_after(state.snapshot(), push);
    murva::worker::apply_session(state, push);
    const SessionFields now = state.snapshot();
    FUZZ_CHECK(now.token == expected.token);
    FUZZ_CHECK(now.api_base == expected.api_base);
    FUZZ_CHECK(now.worker_id == expected.worker_id);
    FUZZ_CHECK(!now.api_base.empty() && !now.worker_id.empty());
    FUZZ_CHECK(!now.token || !now.token->empty());
  }
  return 0;
}
