// Reading a command's JSON arguments with their types and ranges checked before any body runs.
// An optional argument counts as not given when its key is absent or its value is null;
// keys that a command does not name are ignored.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "lib/http_client.hpp"

namespace murva {

class ArgReader {
 public:
  ArgReader(const nlohmann::json& args, std::string_view command)
      : args_(args), command_(command) {}

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<uint16_t> u16_or(std::string_view key, uint16_t fallback) const;
  Result<uint64_t> u64_or(std::string_view key, uint64_t fallback) const;
  // A map of text values; a field that frames or routes the request (http::framing_field) is
  // refused.
  Result<Headers> headers(std::string_view key) const;
  // A required value of any JSON type (null counts as missing); its shape is the caller's.
  Result<nlohmann::json> value(std::string_view key) const;

  // The bridge's argument-error text for this command.
  std::string error(std::string_view key, std::string_view detail) const;

 private:
  const nlohmann::json* find(std::string_view key) const;
  std::string missing(std::string_view key) const;

  const nlohmann::json& args_;
  std::string_view command_;
};

// How the argument errors name a JSON value, e.g. "integer `70000`", "string \"9000\"".
std::string describe_json(const nlohmann::json& v);

}  // namespace murva
