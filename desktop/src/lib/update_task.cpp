#include "lib/update_task.hpp"

#include "platform/process_end.hpp"
#include "update/updater.hpp"

namespace murva {

namespace {

// Ending while the agent is inside a queued TallyPrime command would lose a result that
// TallyPrime has already imported, and the service would hand the command out again. So wait
// until the agent is between commands, give the results the service has not taken yet one more
// try, then end.
void end_for_update(const platform::AppHandle& app) {
  auto gate = app.state<platform::ExitGate>();
  if (gate) gate->close();
  platform::end_when_idle(app, gate, std::nullopt);
}

}  // namespace

void update_task(platform::AppHandle app) {
  // Every outcome is silent: nothing is logged, shown or sent to the page.
  try {
    auto updater = update::Updater::from_app(app);
    if (!updater) return;
    auto update = updater->check();
    if (!update || !*update) return;
    if (!updater->download_and_install(**update)) return;
    end_for_update(app);
  } catch (...) {
  }
}

}  // namespace murva
