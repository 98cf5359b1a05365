// The page's TallyPrime commands. Each returns its result as JSON text (a JSON string for the
// raw replies, a list of Company objects for tally_companies_json) or the failure text.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.hpp"

namespace murva::worker {

Result<std::string> tally_dispatch(uint16_t port, const std::string& xml, uint64_t timeout_secs);
Result<std::string> tally_list_companies(uint16_t port);
Result<std::string> tally_companies_json();

}  // namespace murva::worker
