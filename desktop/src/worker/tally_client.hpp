// The XML-over-HTTP client for the local TallyPrime server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace murva::worker {

// Probes the port, POSTs the XML to http://localhost:{port}/ and returns the cleaned reply,
// or one error text ("Tally is not reachable on port …", "HTTP call to Tally failed: …",
// "read Tally response: …"). Blocks the calling thread.
Result<std::string> post_to_tally(std::string_view xml, uint16_t port, uint64_t timeout_secs);

// Drops what XML 1.0 does not allow: forbidden characters and numeric references to them.
std::string sanitize_tally_xml(std::string_view text);

}  // namespace murva::worker
