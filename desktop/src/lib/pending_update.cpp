// Placeholder until the update check lands.
#include "lib/update.hpp"

namespace murva {
void update_task(platform::AppHandle) {}
}  // namespace murva
