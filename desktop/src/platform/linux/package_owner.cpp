#include "platform/package_owner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <system_error>

namespace murva::platform {

namespace {

// dpkg's database: info/<package>.list names every path a package installed, one a line
// (<package> carries ":<architecture>" for a package of several architectures).
constexpr const char* kDpkgRecords = "/var/lib/dpkg";
constexpr std::string_view kListSuffix = ".list";

std::string os_error(const std::string& what, int code) {
  return what + ": " + std::system_category().message(code);
}

Result<std::string> read_all(int folder, const char* name) {
  const int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(os_error(name, errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return unexpected(os_error(name, error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Only whole lines count: in "/usr/bin/ab\n", "/usr/bin/a" is found at 0 but end 10 holds 'b', and
// no later match exists, so the answer is false.
bool lists_line(std::string_view text, std::string_view line) {
  for (std::size_t at = text.find(line); at != std::string_view::npos;
       at = text.find(line, at + 1)) {
    const std::size_t end = at + line.size();
    if ((at == 0 || text[at - 1] == '\n') && (end == text.size() || text[end] == '\n')) {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<std::optional<std::string>> package_owning(const std::filesystem::path& file,
                                                  const std::filesystem::path& records) {
  // An empty records path means the system's own dpkg database.
  const std::filesystem::path info = (records.empty() ? kDpkgRecords : records) / "info";
  std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(info.c_str()), ::closedir);
  if (!folder) {
    // No package manager of this kind keeps records here: nothing was installed by it.
    if (errno == ENOENT) return std::optional<std::string>();
    return unexpected(os_error(info.string(), errno));
  }
  const std::string& path = file.native();
  // errno is cleared before each readdir so a null return can be told apart: the end of the folder
  // leaves it 0, a failure sets it, and the check after the loop reports it.
  for (errno = 0; const dirent* entry = ::readdir(folder.get()); errno = 0) {
    const std::string_view name = entry->d_name;
    // Skips '.', '..' and other files; a name that is only ".list" is refused, so the package name
    // is never empty.
    if (name.size() <= kListSuffix.size() || !name.ends_with(kListSuffix)) continue;
    auto text = read_all(::dirfd(folder.get()), entry->d_name);
    if (!text) return unexpected(text.error());
    if (lists_line(*text, path)) {
      return std::optional<std::string>(name.substr(0, name.size() - kListSuffix.size()));
    }
  }
  if (errno != 0) return unexpected(os_error(info.string(), errno));
  return std::optional<std::string>();
}

}  // namespace murva::platform
