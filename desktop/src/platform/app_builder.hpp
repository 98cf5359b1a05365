// Builds and runs the desktop application: components, setup step, invocation handler,
// the window and its web view (GTK 3 + WebKitGTK on Linux).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/app.hpp"
#include "platform/context.hpp"

namespace murva::platform {

class AppBuilder {
 public:
  using SetupStep = std::function<Result<void>(const AppHandle&)>;
  using InvokeHandler = std::function<bool(AppHandle, Invocation)>;

  // Components: "opener" (the link opener) and "updater".
  AppBuilder& plugin(std::string name);
  AppBuilder& setup(SetupStep step);
  AppBuilder& invoke_handler(InvokeHandler handler);

  // Opens the configured window, runs the setup step, then delivers window events and page
  // invocations until the process ends (closing the window ends it once the agent is between
  // commands). When a copy of the program already runs, it is asked for its window and this
  // returns success at once. A start-up failure comes back as its text.
  Result<void> run(AppContext context);

 private:
  std::vector<std::string> plugins_;
  SetupStep setup_;
  InvokeHandler handler_;
};

}  // namespace murva::platform
