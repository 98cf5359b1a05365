// The program's nine page commands: names, argument reading, where each runs.
#pragma once

#include "platform/app.hpp"

namespace murva {

// The invocation handler registered with the application.
bool dispatch_command_entry(platform::AppHandle app, platform::Invocation invocation);

// True when the name is one of the nine (the invocation is then answered, now or by its task);
// false leaves the invocation to the framework, which refuses it as not found.
bool dispatch_command(const platform::AppHandle& app, platform::Invocation& invocation);

}  // namespace murva
