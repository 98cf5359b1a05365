/*
 * Gives Responder and AppHandle state that their copies share through a shared_ptr. Copies of one
 * responder share a single answered flag. Copies of one handle share a single config, plugin list,
 * hook set and state map.
 */
#include "platform/app.hpp"

#include <algorithm>

namespace murva::platform {

Responder::Responder(Deliver deliver) : channel_(std::make_shared<Channel>()) {
  channel_->deliver = std::move(deliver);
}

void Responder::resolve(std::string result_json) const {
  // exchange returns the flag's earlier value, so only the first resolve or reject on any copy,
  // from any thread, calls deliver.
  if (!channel_->answered.exchange(true)) channel_->deliver(true, std::move(result_json));
}

void Responder::reject(std::string text) const {
  if (!channel_->answered.exchange(true)) channel_->deliver(false, std::move(text));
}

AppHandle::AppHandle(AppConfig config, std::vector<std::string> plugins, Hooks hooks)
    : core_(std::make_shared<Core>()) {
  core_->config = std::move(config);
  core_->plugins = std::move(plugins);
  core_->hooks = std::move(hooks);
}

AppHandle AppHandle::headless(Hooks hooks, AppConfig config) {
  return AppHandle(std::move(config), {}, std::move(hooks));
}

bool AppHandle::has_plugin(std::string_view name) const {
  return std::find(core_->plugins.begin(), core_->plugins.end(), name) != core_->plugins.end();
}

void AppHandle::emit(const std::string& event, const nlohmann::json& payload) const {
  // Without an emit hook the event is dropped. The replace handler substitutes invalid UTF-8
  // instead of letting dump throw.
  if (core_->hooks.emit) {
    core_->hooks.emit(event,
                      payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

}  // namespace murva::platform
