#include "worker/probe.hpp"

#include <glib.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <new>

#include "common/text.hpp"
#include "worker/tally_client.hpp"
#include "worker/tally_port.hpp"

namespace murva::worker {

namespace {

constexpr uint64_t kProbeTimeoutSecs = 60;

// Next scalar value at pos; a byte that starts no valid UTF-8 sequence reads as U+FFFD.
char32_t next_char(std::string_view text, size_t& pos) {
  const char* p = text.data() + pos;
  if (*p == '\0') {  // GLib refuses U+0000 inside a counted string
    ++pos;
    return 0;
  }
  gunichar c = g_utf8_get_char_validated(p, static_cast<gssize>(text.size() - pos));
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
    ++pos;
    return 0xFFFD;
  }
  pos += g_utf8_skip[static_cast<guchar>(*p)];
  return c;
}

void put_char(std::string& out, char32_t c) {
  char buf[6];
  out.append(buf, static_cast<size_t>(g_unichar_to_utf8(c, buf)));
}

// Lower case as Unicode defines it, the same in every locale (ICU's root locale): the full
// mapping of every character that has one, letters or not (Roman numerals, circled letters),
// one to several characters included (capital I with dot above), and capital sigma by the
// Final_Sigma context with Unicode's Cased and Case_Ignorable properties (Cased takes in
// Other_Lowercase and Other_Uppercase, such as the ordinal indicators).
std::string to_lower(const std::u32string& chars) {
  std::u16string utf16;
  utf16.reserve(chars.size());
  for (char32_t c : chars) {
    if (c <= 0xFFFF) {
      utf16.push_back(static_cast<char16_t>(c));
    } else {
      utf16.push_back(static_cast<char16_t>(U16_LEAD(c)));
      utf16.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  const auto length = static_cast<int32_t>(utf16.size());
  std::u16string lower(utf16.size() + 8, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t lowered = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), utf16.data(),
                                 length, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lower.resize(static_cast<size_t>(lowered));
    status = U_ZERO_ERROR;
    lowered = u_strToLower(lower.data(), lowered, utf16.data(), length, "", &status);
  }
  if (U_FAILURE(status)) throw std::bad_alloc();  // the only way a valid text can fail
  std::string out;
  for (int32_t i = 0; i < lowered;) {
    UChar32 c;
    U16_NEXT(lower.data(), i, lowered, c);
    put_char(out, static_cast<char32_t>(c));
  }
  return out;
}

}  // namespace

std::string normalize_company_name(std::string_view text) {
  std::u32string words;
  bool gap = false;
  for (size_t pos = 0; pos < text.size();) {
    char32_t c = next_char(text, pos);
    if (u_isUWhiteSpace(static_cast<UChar32>(c))) {
      gap = true;
      continue;
    }
    if (gap && !words.empty()) words += U' ';
    gap = false;
    words += c;
  }
  return to_lower(words);
}

const Company* pick_open_company(const std::vector<Company>& companies, std::string_view bound_name,
                                 const std::optional<std::string>& bound_guid) {
  if (companies.empty()) return nullptr;
  if (bound_guid) {
    std::string_view guid = text::trim_white_space(*bound_guid);
    if (!guid.empty() && guid.find(':') == std::string_view::npos) {
      for (const Company& company : companies) {
        if (company.guid && text::iequals(*company.guid, guid)) return &company;
      }
    }
  }
  std::string wanted = normalize_company_name(bound_name);
  if (wanted.empty()) return &companies.front();
  for (const Company& company : companies) {
    std::string name = normalize_company_name(company.name);
    // An empty name is contained in every name; it would shadow the real match further on.
    if (name.empty()) continue;
    if (name == wanted || name.find(wanted) != std::string::npos ||
        wanted.find(name) != std::string::npos) {
      return &company;
    }
  }
  return &companies.front();
}

TallyProbe probe_tally(std::string_view company_name,
                       const std::optional<std::string>& company_guid) {
  Result<std::string> reply =
      post_to_tally(LIST_OF_LOADED_COMPANIES_REQUEST, kTallyPort, kProbeTimeoutSecs);
  if (!reply) return TallyProbe{};
  std::vector<Company> companies = parse_companies(*reply);
  TallyProbe probe;
  probe.tally_online = true;
  if (const Company* open = pick_open_company(companies, company_name, company_guid)) {
    probe.open_name = open->name;
    probe.open_guid = open->guid;
  }
  return probe;
}

}  // namespace murva::worker
