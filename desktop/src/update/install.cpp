#include "update/install.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <string>
#include <system_error>

namespace murva::update {

namespace {

std::string os_error_text(int code) {
  return std::system_category().message(code);
}

User this_user() {
  User user{.uid = ::geteuid(), .groups = {::getegid()}};
  const int count = ::getgroups(0, nullptr);
  if (count > 0) {
    std::vector<gid_t> more(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, more.data());
    if (got > 0) user.groups.insert(user.groups.end(), more.begin(), more.begin() + got);
  }
  return user;
}

// What one path allows this user; the error names what is missing.
Result<void> writable(const std::filesystem::path& path, const User& user, mode_t wanted,
                      const char* what) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return unexpected(what + (": " + os_error_text(errno)));
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0) {
    return unexpected(std::string(what) + " is on a read-only file system");
  }
  const int mode = ((wanted & S_IWOTH) != 0 ? W_OK : 0) | ((wanted & S_IXOTH) != 0 ? X_OK : 0);
  if (!bits_grant({st.st_mode, st.st_uid, st.st_gid}, user, wanted) ||
      ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) != 0) {
    return unexpected(std::string(what) + " is not writable by this user");
  }
  return {};
}

}  // namespace

bool bits_grant(const FileAccess& file, const User& user, mode_t wanted) {
  mode_t granted = file.mode & 07;
  if (file.owner == user.uid) {
    granted = (file.mode >> 6) & 07;
  } else if (std::find(user.groups.begin(), user.groups.end(), file.group) != user.groups.end()) {
    granted = (file.mode >> 3) & 07;
  }
  return (granted & wanted) == wanted;
}

Result<void> program_replaceable(const std::filesystem::path& program) {
  const User user = this_user();
  if (auto file = writable(program, user, S_IWOTH, "the program file"); !file) return file;
  return writable(program.parent_path(), user, S_IWOTH | S_IXOTH, "the program's folder");
}

Result<void> replace_program_file(const std::filesystem::path& program, std::string_view package) {
  if (sodium_init() < 0) return unexpected(std::string("no random generator"));
  struct stat program_stat {};
  if (::stat(program.c_str(), &program_stat) != 0) return unexpected(os_error_text(errno));
  if (!S_ISREG(program_stat.st_mode)) return unexpected(std::string("the program is not a file"));

  unsigned char random[8];
  randombytes_buf(random, sizeof random);
  char hex[2 * sizeof random + 1];
  sodium_bin2hex(hex, sizeof hex, random, sizeof random);
  const std::filesystem::path staged =
      program.parent_path() / ("." + program.filename().string() + ".update-" + hex);

  // Private until complete: nobody runs or reads a half-written program.
  const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return unexpected(os_error_text(errno));
  auto fail = [&](int error) -> Result<void> {
    ::close(fd);
    ::unlink(staged.c_str());
    return unexpected(os_error_text(error));
  };
  for (std::size_t written = 0; written < package.size();) {
    const ssize_t n = ::write(fd, package.data() + written, package.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  const mode_t mode = (program_stat.st_mode & 0777) | S_IXUSR;
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(staged.c_str());
    return unexpected(os_error_text(error));
  }
  if (::rename(staged.c_str(), program.c_str()) != 0) {
    const int error = errno;
    ::unlink(staged.c_str());
    return unexpected(os_error_text(error));
  }
  // The rename itself reaches the disk with the folder.
  const int dir = ::open(program.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace murva::update
