// The application-framework seam: what the program's own code sees of the window system.
// The GTK + WebKitGTK backend lives in platform/gtk/; tests build a headless handle.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "platform/context.hpp"

namespace murva::platform {

// One-shot answer channel of a page invocation. Callable from any thread; the backend
// marshals the answer to the main thread. Only the first answer is delivered.
class Responder {
 public:
  // ok: payload is the result's JSON text; !ok: payload is the rejection text (plain string).
  using Deliver = std::function<void(bool ok, std::string payload)>;
  explicit Responder(Deliver deliver);

  void resolve(std::string result_json) const;
  void reject(std::string text) const;

 private:
  struct Channel {
    Deliver deliver;
    std::atomic<bool> answered{false};
  };
  std::shared_ptr<Channel> channel_;
};

struct Invocation {
  std::string name;
  nlohmann::json args;  // always an object (an absent argument object arrives as {})
  Responder responder;
};

// Cloneable, thread-safe handle on the running application.
class AppHandle {
 public:
  struct Hooks {
    // Sends an event with a JSON payload to every web view.
    std::function<void(const std::string& event, const std::string& payload_json)> emit;
    // Ends the process with the given status.
    std::function<void(int status)> exit;
  };

  AppHandle(AppConfig config, std::vector<std::string> plugins, Hooks hooks);

  // A handle without a window: events and exits go to the given hooks (tests, tools).
  static AppHandle headless(Hooks hooks, AppConfig config = {});

  const AppConfig& config() const { return core_->config; }
  bool has_plugin(std::string_view name) const;

  // Event to every web view; delivery failures are dropped.
  void emit(const std::string& event, const nlohmann::json& payload) const;
  void exit(int status) const { core_->hooks.exit(status); }

  // Managed state by type: the first registration of a type wins, later ones are ignored.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    std::lock_guard lock(core_->state_mutex);
    return core_->state.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(core_->state_mutex);
    auto it = core_->state.find(std::type_index(typeid(T)));
    return it == core_->state.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  struct Core {
    AppConfig config;
    std::vector<std::string> plugins;
    Hooks hooks;
    std::mutex state_mutex;
    std::map<std::type_index, std::shared_ptr<void>> state;
  };
  std::shared_ptr<Core> core_;
};

}  // namespace murva::platform
