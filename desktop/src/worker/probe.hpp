// Which TallyPrime company the agent reports as open, and whether TallyPrime answers at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "worker/companies.hpp"

namespace murva::worker {

struct TallyProbe {
  std::optional<std::string> open_name;
  bool tally_online = false;
  std::optional<std::string> open_guid;
};

// Words split at runs of Unicode white space, joined by single spaces, then lower-cased by the
// Unicode lower-case mapping (the same in every locale).
std::string normalize_company_name(std::string_view text);

// The bound company among those loaded: by GUID, else by name, else the first one. Null only
// for an empty list.
const Company* pick_open_company(const std::vector<Company>& companies, std::string_view bound_name,
                                 const std::optional<std::string>& bound_guid);

// Asks TallyPrime on port 9000 for its loaded companies; never fails.
TallyProbe probe_tally(std::string_view company_name,
                       const std::optional<std::string>& company_guid);

}  // namespace murva::worker
