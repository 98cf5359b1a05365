#include "platform/navigation.hpp"

namespace murva::platform {

namespace {

std::string_view scheme_of(std::string_view uri) {
  auto colon = uri.find(':');
  return colon == std::string_view::npos ? std::string_view() : uri.substr(0, colon);
}

}  // namespace

bool is_app_address(std::string_view uri) {
  return uri.starts_with(kAppOrigin);
}

bool frame_may_load(std::string_view uri) {
  return is_app_address(uri) || uri.starts_with("blob:") || uri.starts_with("about:");
}

bool opens_externally(std::string_view uri) {
  std::string_view s = scheme_of(uri);
  return s == "http" || s == "https" || s == "mailto" || s == "tel";
}

}  // namespace murva::platform
