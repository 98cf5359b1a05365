/*
 * Decides what may be loaded or handed out using prefix and exact string comparisons only; no
 * address is parsed beyond splitting off the scheme at the first colon.
 */
#include "platform/navigation.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "common/text.hpp"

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

bool is_inert_document_type(std::string_view mime) {
  static constexpr std::array<std::string_view, 6> kInert = {
      "application/pdf", "image/png", "image/jpeg", "image/gif", "image/webp", "text/plain"};
  // Parameters are cut at the first ';' and the rest is trimmed and lowered. For example "
  // Text/Plain ; charset=utf-8" becomes "text/plain", which matches. An empty or blank type
  // matches nothing.
  std::string_view essence = mime.substr(0, mime.find(';'));
  while (!essence.empty() && std::isspace(static_cast<unsigned char>(essence.front()))) {
    essence.remove_prefix(1);
  }
  while (!essence.empty() && std::isspace(static_cast<unsigned char>(essence.back()))) {
    essence.remove_suffix(1);
  }
  const std::string lower = text::ascii_lower(essence);
  return std::find(kInert.begin(), kInert.end(), lower) != kInert.end();
}

bool opens_externally(std::string_view uri) {
  std::string_view s = scheme_of(uri);
  return s == "http" || s == "https" || s == "mailto" || s == "tel";
}

}  // namespace murva::platform
