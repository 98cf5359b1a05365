#include "worker/probe.hpp"

#include <glib.h>

#include <algorithm>

#include "worker/tally_client.hpp"

namespace murva::worker {

namespace {

constexpr uint16_t kTallyPort = 9000;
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

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_cased(char32_t c) {
  return g_unichar_isupper(c) || g_unichar_islower(c) || g_unichar_istitle(c);
}

bool is_case_ignorable(char32_t c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_FORMAT:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_MODIFIER_SYMBOL:
      return true;
    default:
      break;
  }
  // Word_Break MidLetter, MidNumLet and Single_Quote.
  static constexpr char32_t kMid[] = {0x27,   0x2E,   0x3A,   0xB7,   0x387,  0x55F,
                                      0x5F4,  0x2018, 0x2019, 0x2024, 0x2027, 0xFE13,
                                      0xFE52, 0xFE55, 0xFF07, 0xFF0E, 0xFF1A};
  return std::find(std::begin(kMid), std::end(kMid), c) != std::end(kMid);
}

// Capital sigma at the end of a word lower-cases to the final form (the Final_Sigma context).
bool ends_word(const std::u32string& chars, size_t i) {
  size_t j = i;
  bool cased_before = false;
  while (j > 0) {
    char32_t c = chars[--j];
    if (is_case_ignorable(c)) continue;
    cased_before = is_cased(c);
    break;
  }
  if (!cased_before) return false;
  for (size_t k = i + 1; k < chars.size(); ++k) {
    if (is_case_ignorable(chars[k])) continue;
    return !is_cased(chars[k]);
  }
  return true;
}

// The full default lower-case mapping: the simple mappings, plus the two that are not one to
// one (capital I with dot above and final sigma); nothing depends on the locale.
std::string to_lower(const std::u32string& chars) {
  std::string out;
  out.reserve(chars.size());
  for (size_t i = 0; i < chars.size(); ++i) {
    char32_t c = chars[i];
    if (c == 0x130) {
      put_char(out, 'i');
      put_char(out, 0x307);
    } else if (c == 0x3A3) {
      put_char(out, ends_word(chars, i) ? 0x3C2 : 0x3C3);
    } else {
      put_char(out, g_unichar_tolower(c));
    }
  }
  return out;
}

bool same_guid(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (g_ascii_tolower(a[i]) != g_ascii_tolower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  size_t begin = text.size();
  size_t end = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t start = pos;
    if (!is_white_space(next_char(text, pos))) {
      begin = std::min(begin, start);
      end = pos;
    }
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

std::string normalize_company_name(std::string_view text) {
  std::u32string words;
  bool gap = false;
  for (size_t pos = 0; pos < text.size();) {
    char32_t c = next_char(text, pos);
    if (is_white_space(c)) {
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
    std::string_view guid = trim_white_space(*bound_guid);
    if (!guid.empty() && guid.find(':') == std::string_view::npos) {
      for (const Company& company : companies) {
        if (company.guid && same_guid(*company.guid, guid)) return &company;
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
