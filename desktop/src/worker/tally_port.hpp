#pragma once

#include <cstdint>

namespace murva::worker {

// The port TallyPrime's XML server listens on unless told otherwise: the agent's, and the
// page's commands' default.
inline constexpr uint16_t kTallyPort = 9000;

// True as soon as one TCP connection to "localhost" on the port succeeds (each resolved
// address tried in turn, 5 s connect time-out each); nothing is sent.
bool tally_port_open(uint16_t port);

}  // namespace murva::worker
