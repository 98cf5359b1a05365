/*
 * Starts and runs the application. setup_app starts the detached update thread and registers the
 * session state, exit gate and service address with the application; automation builds may also
 * register an open-request bound. It then starts the agent thread on the same session state and a
 * copy of the service address. run_app wires the plugins, setup_app and the command handler into
 * the builder. It then builds the application context on a thread with its own stack and runs the
 * application, turning any failure into status 101.
 */
#include "lib/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "build_settings.hpp"
#include "config/app_context.hpp"
#include "lib/dispatcher.hpp"
#include "lib/open_requests.hpp"
#include "lib/service_address.hpp"
#include "lib/update_task.hpp"
#include "platform/app_builder.hpp"
#include "platform/process_end.hpp"
#include "platform/threads.hpp"
#include "worker/agent.hpp"

namespace murva {

namespace {
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
}

void worker_thread_main(platform::AppHandle app, std::shared_ptr<worker::SessionState> state,
                        std::string service_url) {
  worker::worker_loop(std::move(app), std::move(state), std::move(service_url));
}

Result<void> setup_app(const platform::AppHandle& app) {
  platform::spawn_detached([app] { update_task(app); }, "update");

  auto state = std::make_shared<worker::SessionState>();
  app.manage(state);
  app.manage(std::make_shared<platform::ExitGate>());
  auto service = std::make_shared<ServiceAddress>(ServiceAddress{build::kApiBase});
  app.manage(service);
#ifdef MURVA_AUTOMATION
  // Automation builds only: a window test sets a low bound on open requests, so that reaching
  // it takes seconds. The shipped program reads no environment of its own.
  if (const char* bound = std::getenv("MURVA_TEST_OPEN_REQUESTS")) {
    // Text that is not a number reads as 0, a bound under which every take() returns null.
    app.manage(std::make_shared<OpenRequests>(std::strtoul(bound, nullptr, 10)));
  }
#endif

  if (!platform::spawn_detached(
          [app, state, url = service->url] { worker_thread_main(app, state, url); }, "agent")) {
    return unexpected(std::string("the agent thread could not be started"));
  }
  return {};
}

int run_app() {
  platform::AppBuilder builder;
  builder.plugin("opener").plugin("updater").setup(setup_app).invoke_handler(
      dispatch_command_entry);

  std::optional<platform::AppContext> context;
  std::string failure;
  // Exceptions are caught inside the thread and carried out as text, so none crosses the thread
  // boundary.
  bool started = platform::run_with_stack(kContextStackBytes, [&] {
    try {
      context = config::forward_to_app_context();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  Result<void> ran = !started   ? Result<void>(unexpected(std::string("no context thread")))
                     : !context ? Result<void>(unexpected("no application context: " + failure))
                                : builder.run(std::move(*context));
  if (!ran) {
    std::cerr << "murva: fatal: error while running the application: " << ran.error() << '\n';
    return 101;
  }
  return 0;
}

}  // namespace murva
