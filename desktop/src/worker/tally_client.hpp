// The XML-over-HTTP client for the local TallyPrime server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace murva::worker {

// A TallyPrime call as the agent needs it: the reply or error text, and whether TallyPrime
// stopped answering (its port closed or not the user's, or the exchange broken off before a
// whole answer: refused, reset, timed out, cut short). An error status or a reply over the
// limit is TallyPrime answering.
struct TallyCall {
  Result<std::string> reply;
  bool answering = true;
  // The listener on the port, or behind the connection made, is not the user's own: nothing was
  // sent (the reply says not reachable).
  bool foreign = false;
  // A request was begun on a connection of the user's own: the XML may have reached TallyPrime
  // (false when the probe failed, no connection was made or it was refused as another user's).
  bool sent = false;
};
TallyCall call_tally(std::string_view xml, uint16_t port, uint64_t timeout_secs);

// Probes the port, POSTs the XML to http://localhost:{port}/ over a connection whose listener is
// the user's own (checked once it is made, before anything is sent) and returns the cleaned reply,
// or one error text ("Tally is not reachable on port …", "TallyPrime on port … belongs to
// another user", "HTTP call to Tally failed: …", "read Tally response: …"). Blocks the calling
// thread.
Result<std::string> post_to_tally(std::string_view xml, uint16_t port, uint64_t timeout_secs);

// Drops what XML 1.0 does not allow: forbidden characters and numeric references to them.
std::string sanitize_tally_xml(std::string_view text);

}  // namespace murva::worker
