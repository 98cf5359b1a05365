// The loaded-companies request and its parser.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murva::worker {

struct Company {
  std::string name;
  std::optional<std::string> guid;
  std::optional<std::string> gstin;
  std::optional<std::string> books_from;
};

extern const std::string_view LIST_OF_LOADED_COMPANIES_REQUEST;

std::vector<Company> parse_companies(std::string_view xml);

// JSON list of Company objects, keys in the order name, guid, gstin, books_from.
std::string companies_json(const std::vector<Company>& companies);

}  // namespace murva::worker
