/*
 * Typed reads of one command's JSON arguments. Each accessor finds its key with find, which treats
 * a non-object argument set, an absent key and a null value alike. It then checks type and range
 * and returns either the value or the error text built by error. u16_or and u64_or share one range
 * rule through read_unsigned, and headers also refuses framing fields. Each failure names the key
 * and the command, and describe_json renders the offending value inside it.
 */
#include "lib/args.hpp"

#include <limits>

namespace murva {

using nlohmann::json;

// Integers keep their JSON spelling through dump, so 70000 reads as integer `70000`. Strings are
// dumped with their quotes, as string "9000". Objects, and any type not listed, fall to the
// default and read as map.
std::string describe_json(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::string:
      return "string " + v.dump();
    case json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

// Returns a pointer into args_, valid only while the caller's JSON lives. When args_ is not an
// object every key reads as not given, so each required read fails as missing.
const json* ArgReader::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) return nullptr;
  return &*it;
}

// For key port on command tally_dispatch the text begins invalid args `port` for command
// `tally_dispatch`: and the detail follows.
std::string ArgReader::error(std::string_view key, std::string_view detail) const {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
         "`: " + std::string(detail);
}

std::string ArgReader::missing(std::string_view key) const {
  return error(key,
               "command " + std::string(command_) + " missing required key " + std::string(key));
}

Result<std::string> ArgReader::text(std::string_view key) const {
  const json* v = find(key);
  if (v == nullptr) return unexpected(missing(key));
  if (!v->is_string()) {
    return unexpected(error(key, "invalid type: " + describe_json(*v) + ", expected a string"));
  }
  return v->get<std::string>();
}

// Absent or null gives an empty optional rather than an error; only a present value of the wrong
// type fails.
Result<std::optional<std::string>> ArgReader::optional_text(std::string_view key) const {
  const json* v = find(key);
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string()) {
    return unexpected(error(key, "invalid type: " + describe_json(*v) + ", expected a string"));
  }
  return std::optional<std::string>(v->get<std::string>());
}

namespace {

// An unsigned value within [0, max]; floats, strings and out-of-range integers are refused.
Result<uint64_t> read_unsigned(const ArgReader& r, const json& v, std::string_view key,
                               uint64_t max, std::string_view type_name) {
  std::string expected = ", expected " + std::string(type_name);
  // A non-negative integer parsed from JSON is stored unsigned, so page input mostly lands in this
  // branch; 70000 against the u16 bound 65535 fails here as invalid value.
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n <= max) return n;
    return unexpected(r.error(key, "invalid value: " + describe_json(v) + expected));
  }
  if (v.is_number_integer()) {  // signed storage: parsed negatives, or built from C++ ints
    auto n = v.get<int64_t>();
    if (n >= 0 && static_cast<uint64_t>(n) <= max) return static_cast<uint64_t>(n);
    return unexpected(r.error(key, "invalid value: " + describe_json(v) + expected));
  }
  // Floats such as 1.0, strings such as "9000", booleans and containers end here as invalid type.
  return unexpected(r.error(key, "invalid type: " + describe_json(v) + expected));
}

}  // namespace

Result<uint16_t> ArgReader::u16_or(std::string_view key, uint16_t fallback) const {
  const json* v = find(key);
  if (v == nullptr) return fallback;
  auto n = read_unsigned(*this, *v, key, std::numeric_limits<uint16_t>::max(), "u16");
  if (!n) return unexpected(n.error());
  return static_cast<uint16_t>(*n);
}

Result<uint64_t> ArgReader::u64_or(std::string_view key, uint64_t fallback) const {
  const json* v = find(key);
  if (v == nullptr) return fallback;
  return read_unsigned(*this, *v, key, std::numeric_limits<uint64_t>::max(), "u64");
}

// The key is required. nlohmann objects iterate in key order, so the headers come out sorted by
// name. The first non-string value or framing name ends the read, and no partial list is returned.
Result<Headers> ArgReader::headers(std::string_view key) const {
  const json* v = find(key);
  if (v == nullptr) return unexpected(missing(key));
  if (!v->is_object()) {
    return unexpected(error(key, "invalid type: " + describe_json(*v) + ", expected a map"));
  }
  Headers out;
  for (const auto& [name, value] : v->items()) {
    if (!value.is_string()) {
      return unexpected(
          error(key, "invalid type: " + describe_json(value) + ", expected a string"));
    }
    if (http::framing_field(name)) {
      return unexpected(error(key, "invalid value: " + describe_json(json(name)) +
                                       ", expected a header that the client does not set itself"));
    }
    out.emplace_back(name, value.get<std::string>());
  }
  return out;
}

// Returns a copy, so the value outlives the reader; read_multipart_parts checks the shape for
// parts.
Result<json> ArgReader::value(std::string_view key) const {
  const json* v = find(key);
  if (v == nullptr) return unexpected(missing(key));
  return *v;
}

}  // namespace murva
