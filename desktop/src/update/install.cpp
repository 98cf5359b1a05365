#include "update/install.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <csignal>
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

Result<void> start_after_this_process(const std::filesystem::path& program) {
  // Made before the fork: the waiter may only make calls that are safe in a copy of a process
  // with several threads, and allocating is not one of them.
  std::string file = program.string();
  char* argv[] = {file.data(), nullptr};
  char** const env = environ;
  sigset_t none;
  sigemptyset(&none);
  // glibc 2.36 declares pidfd_open without C linkage for C++: the system call itself.
  const int self = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  if (self < 0) return unexpected(os_error_text(errno));
  const pid_t waiter = ::fork();
  if (waiter < 0) {
    const int error = errno;
    ::close(self);
    return unexpected(os_error_text(error));
  }
  if (waiter == 0) {
    // Copies of this process's descriptors would keep what its end must release: the instance
    // lock above all, which the new program waits for, and the display and bus connections.
    if (self != 3 && ::dup2(self, 3) < 0) ::_exit(127);
    ::close_range(4, ~0U, 0);
    ::setsid();
    // The new program starts as any start does: no signal blocked or ignored because this
    // process had it so.
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction initial {};
    initial.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &initial, nullptr);
    // The descriptor of a process becomes readable once the process has ended.
    pollfd ended{3, POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(3);
    ::execve(argv[0], argv, env);
    ::_exit(127);
  }
  ::close(self);
  return {};
}

}  // namespace murva::update
