// Placeholder until the TallyPrime connector lands.
#include "worker/tally_commands.hpp"

namespace murva::worker {
// Each returns an error whatever its arguments, naming the function, so callers always take their
// failure path.
Result<std::string> tally_dispatch(uint16_t, const std::string&, uint64_t) { return unexpected(std::string("tally_dispatch is not built yet")); }
Result<std::string> tally_list_companies(uint16_t) { return unexpected(std::string("tally_list_companies is not built yet")); }
Result<std::string> tally_companies_json() { return unexpected(std::string("tally_companies_json is not built yet")); }
}  // namespace murva::worker
