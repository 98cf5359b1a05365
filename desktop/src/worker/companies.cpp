#include "worker/companies.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace murva::worker {

extern const std::string_view LIST_OF_LOADED_COMPANIES_REQUEST = R"(<ENVELOPE>
  <HEADER>
    <VERSION>1</VERSION>
    <TALLYREQUEST>Export</TALLYREQUEST>
    <TYPE>Collection</TYPE>
    <ID>ListOfLoadedCompanies</ID>
  </HEADER>
  <BODY>
    <DESC>
      <STATICVARIABLES>
        <SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>
      </STATICVARIABLES>
      <TDL>
        <TDLMESSAGE>
          <COLLECTION NAME="ListOfLoadedCompanies" ISINITIALIZE="Yes">
            <TYPE>Company</TYPE>
            <FETCH>Name, GUID, CompanyGSTIN, GSTRegistrationNumber, PartyGSTIN, StartingFrom, EndingAt</FETCH>
          </COLLECTION>
        </TDLMESSAGE>
      </TDL>
    </DESC>
  </BODY>
</ENVELOPE>)";

namespace {

constexpr std::string_view kOpener = "<COMPANY NAME=\"";
constexpr std::array<std::string_view, 5> kGstinTags = {
    "CMPGSTIN", "COMPANYGSTIN", "GSTREGISTRATIONNUMBER", "PARTYGSTIN", "GSTIN"};
constexpr std::array<std::string_view, 2> kBooksFromTags = {"STARTINGFROM", "BOOKSFROM"};

// Byte length of the Unicode white-space character that starts at text[pos], or 0.
std::size_t white_space_at(std::string_view text, std::size_t pos) {
  auto at = [&](std::size_t k) -> unsigned {
    return pos + k < text.size() ? static_cast<unsigned char>(text[pos + k]) : 0x100;
  };
  const unsigned c = at(0);
  if (c == 0x20 || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && at(1) == 0x80) {
    const unsigned d = at(2);
    if (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF)
      return 3;  // U+2000..200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    std::size_t n = white_space_at(text, 0);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    std::size_t n = 0;
    for (std::size_t len = 1; len <= 3 && len <= text.size() && n == 0; ++len) {
      if (white_space_at(text, text.size() - len) == len) n = len;
    }
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

std::optional<std::string> element_text(std::string_view inner) {
  std::string value = xml_unescape(trim_white_space(inner));
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> guid_text(std::string_view stretch) {
  std::size_t open = stretch.find("<GUID");
  if (open == std::string_view::npos) return std::nullopt;
  std::size_t gt = stretch.find('>', open);
  if (gt == std::string_view::npos) return std::nullopt;
  std::size_t close = stretch.find("</GUID>", gt + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return element_text(stretch.substr(gt + 1, close - gt - 1));
}

}  // namespace

std::string xml_unescape(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, char>, 5> kReferences = {
      {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}}};
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) break;
    out.append(text.substr(i, amp - i));
    i = amp + 1;
    char replaced = '&';
    for (const auto& [ref, ch] : kReferences) {
      if (text.substr(amp, ref.size()) == ref) {
        replaced = ch;
        i = amp + ref.size();
        break;
      }
    }
    out.push_back(replaced);
  }
  out.append(text.substr(i));
  return out;
}

std::optional<std::string> first_tag_text(std::string_view stretch,
                                          std::span<const std::string_view> tags) {
  for (std::string_view tag : tags) {
    std::string open = "<" + std::string(tag);
    std::size_t start = stretch.find(open);
    if (start == std::string_view::npos) continue;
    std::size_t gt = stretch.find('>', start);
    if (gt == std::string_view::npos) continue;
    std::string close = "</" + std::string(tag) + ">";
    std::size_t end = stretch.find(close, gt + 1);
    if (end == std::string_view::npos) continue;
    if (auto value = element_text(stretch.substr(gt + 1, end - gt - 1))) return value;
  }
  return std::nullopt;
}

std::vector<Company> parse_companies(std::string_view xml) {
  std::vector<Company> companies;
  std::size_t start = xml.find(kOpener);
  while (start != std::string_view::npos) {
    std::size_t next = xml.find(kOpener, start + kOpener.size());
    std::string_view stretch =
        xml.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    start = next;

    std::size_t quote = stretch.find('"', kOpener.size());
    if (quote == std::string_view::npos) continue;  // a name without its closing quote
    Company company;
    company.name = xml_unescape(stretch.substr(kOpener.size(), quote - kOpener.size()));
    company.guid = guid_text(stretch);
    company.gstin = first_tag_text(stretch, kGstinTags);
    company.books_from = first_tag_text(stretch, kBooksFromTags);
    companies.push_back(std::move(company));
  }
  return companies;
}

void write_company_json(std::string& out, const Company& company) {
  auto optional = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json object;
  object["name"] = company.name;
  object["guid"] = optional(company.guid);
  object["gstin"] = optional(company.gstin);
  object["books_from"] = optional(company.books_from);
  out += object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string companies_json(const std::vector<Company>& companies) {
  std::string out = "[";
  for (std::size_t k = 0; k < companies.size(); ++k) {
    if (k > 0) out += ',';
    write_company_json(out, companies[k]);
  }
  out += ']';
  return out;
}

}  // namespace murva::worker
