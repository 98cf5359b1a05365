/*
 * Builds the TallyPrime request for the loaded companies and turns its XML reply into Company
 * records by plain text search, then writes those records as JSON. parse_companies cuts the reply
 * into stretches, each running from one `<COMPANY NAME="` opener up to the next. Within a stretch
 * it takes the name from the attribute, the GUID from the first GUID element, and the GSTIN and
 * books-from date from the first non-empty of several candidate tags. All text taken out passes
 * through xml_unescape. companies_json joins write_company_json's objects into one list.
 */
#include "worker/companies.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "common/text.hpp"

namespace murva::worker {

// Asks for an XML export of a Collection of Company objects, fetching the name, GUID, the
// GSTIN-like fields and both period dates.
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
// Tried in this order, and the first non-empty text wins, so an empty CMPGSTIN falls through to
// COMPANYGSTIN and so on.
constexpr std::array<std::string_view, 5> kGstinTags = {
    "CMPGSTIN", "COMPANYGSTIN", "GSTREGISTRATIONNUMBER", "PARTYGSTIN", "GSTIN"};
constexpr std::array<std::string_view, 2> kBooksFromTags = {"STARTINGFROM", "BOOKSFROM"};

// Trims before unescaping, so a blank or all-space element counts as absent rather than as an
// empty string.
std::optional<std::string> element_text(std::string_view inner) {
  std::string value = xml_unescape(text::trim_white_space(inner));
  if (value.empty()) return std::nullopt;
  return value;
}

// Looks for the closing `>` after the opener so that attributes inside the GUID tag are skipped; a
// missing close in this stretch yields no GUID.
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

// The output is never re-scanned, so "&amp;lt;" becomes "&lt;", not "<". An unmatched '&' is
// copied as is, and scanning resumes just after it.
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
  // Copies what follows the last reference, or the whole text when it holds no '&'.
  out.append(text.substr(i));
  return out;
}

// If a tag is present but unclosed or empty, the next tag is tried. Example:
// `<CMPGSTIN></CMPGSTIN><GSTIN>X1</GSTIN>` gives "X1".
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
    // Searching from past the current opener bounds this company's stretch, so its fields can
    // never be read from the next company's element.
    std::size_t next = xml.find(kOpener, start + kOpener.size());
    std::string_view stretch =
        xml.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    // Advanced before any continue below, so skipping a malformed record still moves the loop on.
    start = next;

    // The name is the text between the opener and the next quote, unescaped. Records without a
    // GUID or GSTIN are still kept, with those fields empty, and duplicates are not merged.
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
    // Absent fields become JSON null rather than being left out, so every object carries all four
    // keys.
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json object;
  object["name"] = company.name;
  object["guid"] = optional(company.guid);
  object["gstin"] = optional(company.gstin);
  object["books_from"] = optional(company.books_from);
  // ordered_json keeps insertion order; the replace handler writes invalid UTF-8 as U+FFFD instead
  // of throwing.
  out += object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string companies_json(const std::vector<Company>& companies) {
  // An empty vector gives "[]".
  std::string out = "[";
  for (std::size_t k = 0; k < companies.size(); ++k) {
    if (k > 0) out += ',';
    write_company_json(out, companies[k]);
  }
  out += ']';
  return out;
}

}  // namespace murva::worker
