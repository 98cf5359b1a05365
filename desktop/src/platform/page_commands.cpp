/*
 * Splits page calls on the "plugin:" prefix. Framework commands are checked against a fixed set
 * (event listen and unlisten, and the opener's open_url), each gated on an exact permission string
 * in the capability. Any other plugin command is rejected. Every other name is given to the app's
 * handler, and a missing handler or a false return is rejected as not found.
 */
#include "platform/page_commands.hpp"

#include <algorithm>
#include <string_view>

#include "platform/navigation.hpp"

namespace murva::platform {

namespace {

// Exact string equality; no prefix or wildcard matching.
bool permitted(const Capability& capability, std::string_view permission) {
  const auto& p = capability.permissions;
  return std::find(p.begin(), p.end(), permission) != p.end();
}

void framework_command(const AppHandle& app, const Capability& capability, const OpenAddress& open,
                       Invocation& invocation) {
  const std::string& name = invocation.name;
  if ((name == "plugin:event|listen" || name == "plugin:event|unlisten") &&
      permitted(capability, "core:default")) {
    // Answered with null and nothing else happens here.
    invocation.responder.resolve("null");
    return;
  }
  if (name == "plugin:opener|open_url" && app.has_plugin("opener") &&
      permitted(capability, "opener:default")) {
    const nlohmann::json& url = invocation.args["url"];
    // A non-string url, or a scheme such as "javascript" or "file", is rejected before open is
    // ever called.
    if (!url.is_string() || !opens_externally(url.get<std::string>())) {
      invocation.responder.reject("opener: only http, https, mailto and tel addresses are opened");
      return;
    }
    auto opened = open(url.get<std::string>());
    if (opened) {
      invocation.responder.resolve("null");
    } else {
      // The backend's own error text becomes the rejection.
      invocation.responder.reject(opened.error());
    }
    return;
  }
  // An unknown plugin name, a missing opener plugin and a missing permission all end here with the
  // same text.
  invocation.responder.reject(name + " not allowed");
}

}  // namespace

void route_page_call(const AppHandle& app, const Capability& capability,
                     const AppBuilder::InvokeHandler& handler, const OpenAddress& open,
                     Invocation invocation) {
  if (invocation.name.starts_with("plugin:")) {
    framework_command(app, capability, open, invocation);
    return;
  }
  // Copied first: invocation is moved into the handler below, and the rejection still needs its
  // name and its responder.
  std::string name = invocation.name;
  Responder responder = invocation.responder;
  if (!handler || !handler(app, std::move(invocation))) {
    responder.reject("command " + name + " not found");
  }
}

}  // namespace murva::platform
