// Start-up: builds the application, runs it, and the setup step that starts the agent.
#pragma once

#include <memory>
#include <string>

#include "common/result.hpp"
#include "platform/app.hpp"
#include "worker/session.hpp"

namespace murva {

// Builds and runs the application; returns the process exit status (101 on a start-up
// failure, after a fatal message on standard error).
int run_app();

// The setup step, on the main thread once the window exists and before any invocation.
Result<void> setup_app(const platform::AppHandle& app);

// service_url: the service the request commands reach, the only one the agent talks to.
[[noreturn]] void worker_thread_main(platform::AppHandle app,
                                     std::shared_ptr<worker::SessionState> state,
                                     std::string service_url);

}  // namespace murva
