// The build-time application configuration and the page capability.
#pragma once

#include <span>
#include <string_view>

#include "platform/context.hpp"

namespace murva::config {

inline constexpr std::string_view kProductName = "Murva";
inline constexpr std::string_view kIdentifier = "ai.murva.desktop";

// Generated at build time from the web root (see murva_embed_tool).
std::span<const platform::EmbeddedFile> embedded_files();
std::string_view embedded_window_icon();

platform::AppContext build_app_context();

// Entry used on the start-up context thread.
platform::AppContext forward_to_app_context();

}  // namespace murva::config
