// Installing a verified package: on Linux the package is the new program file.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "common/result.hpp"

namespace murva::update {

// Replaces `program` with `package`: a new private file beside it (exclusive create), written
// and flushed, given the program's permissions, then renamed over it in one step.
Result<void> replace_program_file(const std::filesystem::path& program, std::string_view package);

// Managed state naming the program file an update replaces; without it, the running executable.
struct ProgramFile {
  std::filesystem::path path;
};

// Hands a verified package to the system.
using Installer = std::function<Result<void>(std::string_view package)>;

}  // namespace murva::update
