// The one-shot update check of every start.
#pragma once

#include "platform/app.hpp"

namespace murva {

// Checks the release feed once; a newer signed release is installed and the process ends, and
// the new version starts once it has. Every outcome is silent.
void update_task(platform::AppHandle app);

}  // namespace murva
