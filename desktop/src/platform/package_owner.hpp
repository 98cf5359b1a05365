// Whether the system's package manager installed a file. What it installed, it also updates: a
// file replaced behind its back no longer matches its records, and its next upgrade overwrites it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace murva::platform {

// The package that installed `file` (an absolute path, as the package manager records it), or
// absent when none did. `records` names the package manager's own folder (a test's copy); empty
// for the system's. An error when the records exist but cannot be read. Each operating system has
// its own (platform/linux/package_owner.cpp).
Result<std::optional<std::string>> package_owning(const std::filesystem::path& file,
                                                  const std::filesystem::path& records = {});

}  // namespace murva::platform
