// The loaded-companies request and its parser.
#pragma once

#include <optional>
#include <span>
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

// Scanner helpers, exposed for tests.
// The first non-empty element text (trimmed, unescaped) among the tags, tried in order; only the
// first element of each name is looked at, and a tag name matches as a prefix.
std::optional<std::string> first_tag_text(std::string_view stretch,
                                          std::span<const std::string_view> tags);
// Replaces the five predefined references in one pass; other references pass as written.
std::string xml_unescape(std::string_view text);

// Appends one Company as a compact JSON object (keys name, guid, gstin, books_from).
void write_company_json(std::string& out, const Company& company);

// JSON list of Company objects, keys in the order name, guid, gstin, books_from.
std::string companies_json(const std::vector<Company>& companies);

}  // namespace murva::worker
