// Temporary folders of the test programs: under TMPDIR when it is set (test.sh points it into
// build-tmp), otherwise beside the test program in its build folder; never the system's /tmp.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace test_temp {

// A new empty folder named `prefix` and six random characters; the caller removes it. Keep the
// prefix short: a UNIX socket's whole path must fit in 108 bytes.
inline std::filesystem::path make_temp_folder(const std::string& prefix) {
  const char* tmpdir = std::getenv("TMPDIR");
  const std::filesystem::path base =
      tmpdir != nullptr && *tmpdir != '\0'
          ? std::filesystem::path(tmpdir)
          : std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tmp";
  std::filesystem::create_directories(base);
  std::string pattern = (base / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("no temporary folder in " + base.string());
  }
  return pattern;
}

}  // namespace test_temp
