// The dispatcher's argument reading over any JSON argument object: every reader of ArgReader on
// every key the commands name, and the `parts` reader of api_multipart. Properties: a reader
// succeeds exactly when the value has the type and range it asks for (null counting as absent),
// gives back that value unchanged, and otherwise fails with the bridge's text for the key.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_check.hpp"
#include "lib/api_commands.hpp"
#include "lib/args.hpp"
#include "lib/multipart.hpp"

namespace {

using nlohmann::json;

constexpr std::string_view kCommand = "api_multipart";
constexpr const char* kKeys[] = {"method", "url",         "headers",  "body",   "parts",  "port",
                                 "xml",    "timeoutSecs", "clientId", "scopes", "session"};

// The value the readers see: absent when the key is missing or null.
const json* given(const json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

template <typename T>
void check_failure(const murva::Result<T>& result, const std::string& prefix) {
  if (!result) FUZZ_CHECK(result.error().starts_with(prefix));
}

// The integer value when it lies in [0, max].
std::optional<uint64_t> in_range(const json& v, uint64_t max) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<uint64_t>();
    if (n <= max) return n;
  } else if (v.is_number_integer()) {
    const auto n = v.get<int64_t>();
    if (n >= 0 && static_cast<uint64_t>(n) <= max) return static_cast<uint64_t>(n);
  }
  return std::nullopt;
}

void check_key(const murva::ArgReader& reader, const json& args, const char* key) {
  const json* v = given(args, key);
  const std::string prefix =
      "invalid args `" + std::string(key) + "` for command `" + std::string(kCommand) + "`: ";

  auto text = reader.text(key);
  FUZZ_CHECK(text.has_value() == (v != nullptr && v->is_string()));
  if (text) FUZZ_CHECK(*text == v->get<std::string>());
  check_failure(text, prefix);

  auto optional = reader.optional_text(key);
  FUZZ_CHECK(optional.has_value() == (v == nullptr || v->is_string()));
  if (optional) FUZZ_CHECK(optional->has_value() == (v != nullptr));
  if (optional && *optional) FUZZ_CHECK(**optional == v->get<std::string>());
  check_failure(optional, prefix);

  // An integer reader gives the fallback for an absent value, else the integer when in range.
  auto check_integer = [&](const auto& result, uint64_t max, uint64_t fallback) {
    const std::optional<uint64_t> expected = v ? in_range(*v, max) : fallback;
    FUZZ_CHECK(result.has_value() == expected.has_value());
    if (result) FUZZ_CHECK(*result == *expected);
    check_failure(result, prefix);
  };
  check_integer(reader.u16_or(key, 9000), std::numeric_limits<uint16_t>::max(), 9000);
  check_integer(reader.u64_or(key, 900), std::numeric_limits<uint64_t>::max(), 900);

  auto headers = reader.headers(key);
  bool accepted = v != nullptr && v->is_object();
  if (accepted) {
    for (const auto& field : v->items()) {
      accepted = accepted && field.value().is_string() && !murva::http::framing_field(field.key());
    }
  }
  FUZZ_CHECK(headers.has_value() == accepted);
  if (headers) {
    FUZZ_CHECK(headers->size() == v->size());
    auto field = v->items().begin();
    for (const auto& [name, value] : *headers) {
      FUZZ_CHECK(name == field.key() && value == field.value().get<std::string>());
      ++field;
    }
  }
  check_failure(headers, prefix);

  auto value = reader.value(key);
  FUZZ_CHECK(value.has_value() == (v != nullptr));
  if (value) FUZZ_CHECK(*value == *v);
  check_failure(value, prefix);
}

// A part read from an object tagged by "kind", or from an array [kind, fields...].
void check_part(const murva::MultipartPart& part, const json& element) {
  const bool file = std::holds_alternative<murva::FilePart>(part);
  std::vector<std::string> fields;
  if (file) {
    const auto& f = std::get<murva::FilePart>(part);
    fields = {f.name, f.filename, f.mime, f.data_b64};
  } else {
    const auto& t = std::get<murva::TextPart>(part);
    fields = {t.name, t.value};
  }
  if (element.is_object()) {
    FUZZ_CHECK(element.at("kind") == (file ? "file" : "text"));
    const std::vector<const char*> names =
        file ? std::vector<const char*>{"name", "filename", "mime", "data_b64"}
             : std::vector<const char*>{"name", "value"};
    for (std::size_t k = 0; k < names.size(); ++k) FUZZ_CHECK(element.at(names[k]) == fields[k]);
  } else {
    FUZZ_CHECK(element.is_array() && element.size() == fields.size() + 1);
    FUZZ_CHECK(element[0] == (file ? "file" : "text"));
    for (std::size_t k = 0; k < fields.size(); ++k) FUZZ_CHECK(element[k + 1] == fields[k]);
  }
}

void check_parts(const json& raw) {
  auto parts = murva::read_multipart_parts(raw);
  if (!raw.is_array()) FUZZ_CHECK(!parts);
  if (!parts) {
    FUZZ_CHECK(!parts.error().empty());
    return;
  }
  FUZZ_CHECK(parts->size() == raw.size());
  for (std::size_t k = 0; k < parts->size(); ++k) check_part((*parts)[k], raw[k]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const json args = json::parse(std::string_view(reinterpret_cast<const char*>(data), size),
                                nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) return 0;
  const murva::ArgReader reader(args, kCommand);
  for (const char* key : kKeys) check_key(reader, args, key);
  if (const json* parts = given(args, "parts")) check_parts(*parts);
  FUZZ_CHECK(!murva::describe_json(args).empty());
  return 0;
}
