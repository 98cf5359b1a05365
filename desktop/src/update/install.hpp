// Installing a verified package: on Linux the package is the new program file, and the new
// program starts once this one has ended, as an installer starts the version it installed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace murva::update {

// Replaces `program` with `package`: a new private file beside it (exclusive create), written
// and flushed, given the program's permissions, then renamed over it in one step.
Result<void> replace_program_file(const std::filesystem::path& program, std::string_view package);

// A file's owner and permission bits, and the user asking, for the rule below.
struct FileAccess {
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
};
struct User {
  uid_t uid = 0;
  std::vector<gid_t> groups;  // the primary group and the others
};

// Whether the permission bits grant `wanted` (S_IWOTH, S_IXOTH... as the others' bits) to the
// user: the owner's bits for the owner, else the group's for a member, else the others'. Root is
// not exempt, so an install marked read-only stays so when root runs the program.
bool bits_grant(const FileAccess& file, const User& user, mode_t wanted);

// Whether an update may replace `program`: the file and its folder (where the new file is made
// and renamed over it) are writable by this user by their bits and by the system's own check, on
// a file system mounted for writing. Otherwise, as for a package install, the package manager
// updates the program, and the error says why.
Result<void> program_replaceable(const std::filesystem::path& program);

// Starts `program` once this process has ended (its descriptors closed, the instance lock with
// them), with this process's environment and no arguments, in a session of its own. What waits
// holds no descriptor of this process but the standard streams. Returns once that waiter runs.
Result<void> start_after_this_process(const std::filesystem::path& program);

// Managed state naming the program file an update replaces, the package records that tell
// whether a package installed it, and how the new program is started; without it, the running
// executable, the system's records and start_after_this_process.
struct ProgramFile {
  std::filesystem::path path;
  std::filesystem::path package_records;
  std::function<Result<void>(const std::filesystem::path&)> start = start_after_this_process;
};

// Hands a verified package to the system.
using Installer = std::function<Result<void>(std::string_view package)>;

}  // namespace murva::update
