#include "platform/app_builder.hpp"

namespace murva::platform {

// The builder's records; run() is the window backend's (platform/gtk/app.cpp).
AppBuilder& AppBuilder::plugin(std::string name) {
  plugins_.push_back(std::move(name));
  return *this;
}

AppBuilder& AppBuilder::setup(SetupStep step) {
  setup_ = std::move(step);
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

}  // namespace murva::platform
