// What becomes of a call from the page, the same for every window backend: the framework's own
// commands ("plugin:<component>|<command>") are answered here, each only with its component
// and its permission; every other name goes to the app's handler.
#pragma once

#include <functional>
#include <string>

#include "common/result.hpp"
#include "platform/app.hpp"
#include "platform/app_builder.hpp"
#include "platform/context.hpp"

namespace murva::platform {

// The backend's way of handing an address to the system's handler.
using OpenAddress = std::function<Result<void>(const std::string& url)>;

// Answers the call, or hands it on; an unknown or refused command is rejected with its text.
void route_page_call(const AppHandle& app, const Capability& capability,
                     const AppBuilder::InvokeHandler& handler, const OpenAddress& open,
                     Invocation invocation);

}  // namespace murva::platform
