#pragma once

#include <cstdint>

namespace murva::worker {

// The port TallyPrime's XML server listens on unless told otherwise: the agent's, and the
// page's commands' default.
inline constexpr uint16_t kTallyPort = 9000;

enum class TallyPort {
  kOpen,     // the user's own program listens there and took a connection
  kClosed,   // nothing of the user's took a connection
  kForeign,  // another user's program listens on an address we would connect to
};

// Before anything is sent to "localhost" on the port: every resolved address's listener (from
// the kernel's socket tables) must be the user's own, or the requests (vouchers, masters) would
// go to whatever another user of the machine put there. Then a TCP connection to each of the
// user's listeners in turn (5 s connect time-out each) until one succeeds; nothing is sent. The
// probe only: what sends (call_tally) checks the connection it makes once more, as the port may
// change hands between the two and libcurl does not ask /etc/hosts for "localhost".
TallyPort tally_port_state(uint16_t port);

// tally_port_state is kOpen.
bool tally_port_open(uint16_t port);

}  // namespace murva::worker
