// The loaded-companies parser over any reply. Properties: at most one company per
// `<COMPANY NAME="` opener; every optional field it finds is non-empty and trimmed; the JSON
// written for the page parses back as one object per company, keys in their order, with the
// names unchanged whenever they are UTF-8.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "fuzz_check.hpp"
#include "worker/companies.hpp"

namespace {

std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

bool ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

void check_field(const std::optional<std::string>& field) {
  if (!field) return;
  FUZZ_CHECK(!field->empty());
  FUZZ_CHECK(!ascii_space(field->front()) && !ascii_space(field->back()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  const std::vector<murva::worker::Company> companies = murva::worker::parse_companies(xml);
  FUZZ_CHECK(companies.size() <= count_of(xml, "<COMPANY NAME=\""));

  for (const auto& company : companies) {
    check_field(company.guid);
    check_field(company.gstin);
    check_field(company.books_from);
  }

  const auto list = nlohmann::ordered_json::parse(murva::worker::companies_json(companies), nullptr,
                                                  /*allow_exceptions=*/false);
  FUZZ_CHECK(list.is_array() && list.size() == companies.size());
  for (std::size_t k = 0; k < companies.size(); ++k) {
    const auto& object = list[k];
    FUZZ_CHECK(object.is_object() && object.size() == 4);
    auto key = object.begin();
    for (const char* name : {"name", "guid", "gstin", "books_from"}) {
      FUZZ_CHECK(key.key() == name);
      ++key;
    }
    const std::string& name = companies[k].name;
    if (murva::text::utf8_lossy(name) == name) FUZZ_CHECK(object["name"] == name);
    FUZZ_CHECK(object["guid"].is_null() == !companies[k].guid);
  }
  return 0;
}
