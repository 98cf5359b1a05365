#include "platform/linux/instance_lock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace murva::platform {

namespace {

constexpr char kAnswer[] = "shown\n";

bool socket_address(const std::filesystem::path& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// The user's own processes are the only ones that may speak on the socket, either way.
bool peer_is_this_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

// A folder no one else can put anything into or read: a directory itself (not a link to one),
// the user's, with no permission for group or others.
bool private_folder(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// Opens the folder and its parent, both checked, links refused: the descriptor of the folder,
// or -1 when either is missing or open to others.
int open_private_folder(const std::filesystem::path& folder) {
  const int parent =
      ::open(folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (parent < 0) return -1;
  int fd = -1;
  if (private_folder(parent)) {
    fd = ::openat(parent, folder.filename().c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && !private_folder(fd)) {
      ::close(fd);
      fd = -1;
    }
  }
  ::close(parent);
  return fd;
}

// Connects to the holder's socket and waits for its answer.
bool told_holder(const std::filesystem::path& path, std::chrono::milliseconds wait) {
  sockaddr_un address;
  if (!socket_address(path, address)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool answered = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      peer_is_this_user(fd)) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (got.size() < sizeof kAnswer - 1) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[16];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    answered = got == kAnswer;
  }
  ::close(fd);
  return answered;
}

bool take_lock(int fd, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

GSocketService* listen_on(const std::filesystem::path& path) {
  sockaddr_un address;
  if (!socket_address(path, address)) return nullptr;
  ::unlink(path.c_str());  // left by a holder that ended
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // The file bind makes takes the socket's own mode: the user's alone, whatever the umask.
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return nullptr;
  }
  GSocket* socket = g_socket_new_from_fd(fd, nullptr);
  if (socket == nullptr) {
    ::close(fd);
    return nullptr;
  }
  GSocketService* service = g_socket_service_new();
  const gboolean added =
      g_socket_listener_add_socket(G_SOCKET_LISTENER(service), socket, nullptr, nullptr);
  g_object_unref(socket);
  if (!added) {
    g_object_unref(service);
    return nullptr;
  }
  return service;
}

}  // namespace

InstanceLock::InstanceLock(int lock_fd, std::filesystem::path socket_path, GSocketService* service)
    : lock_fd_(lock_fd), socket_path_(std::move(socket_path)), service_(service) {
  if (service_ != nullptr) {
    g_signal_connect(service_, "incoming", G_CALLBACK(&InstanceLock::incoming), this);
  }
}

InstanceLock::~InstanceLock() {
  // The socket goes before the lock: the next holder makes its own.
  if (service_ != nullptr) {
    g_socket_service_stop(service_);
    g_socket_listener_close(G_SOCKET_LISTENER(service_));
    g_object_unref(service_);
    ::unlink(socket_path_.c_str());
  }
  ::close(lock_fd_);
}

gboolean InstanceLock::incoming(GSocketService*, GSocketConnection* connection, GObject*,
                                gpointer self) {
  auto* lock = static_cast<InstanceLock*>(self);
  // Another user's process is closed unheard: it neither raises the window nor learns of it.
  if (!peer_is_this_user(g_socket_get_fd(g_socket_connection_get_socket(connection)))) {
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    return TRUE;
  }
  if (lock->handler_) lock->handler_();
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
  g_output_stream_write_all(out, kAnswer, sizeof kAnswer - 1, nullptr, nullptr, nullptr);
  g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
  return TRUE;
}

InstanceClaim InstanceClaim::in(const std::filesystem::path& folder, const InstanceWaits& waits) {
  InstanceClaim claim;
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return claim;
  // A folder someone else made, or opened, is not used: the program runs unguarded rather
  // than take a lock or a socket others could have planted or could reach.
  const int dir = open_private_folder(folder);
  if (dir < 0) return claim;
  const int fd = ::openat(dir, "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  ::close(dir);
  if (fd < 0) return claim;
  const std::filesystem::path socket_path = folder / "socket";
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {  // no locks on this file system
      ::close(fd);
      return claim;
    }
    // A holder that does not answer is ending (or hung); its end frees the lock. One that stays
    // still runs: this start ends all the same.
    if (told_holder(socket_path, waits.answer) || !take_lock(fd, waits.lock)) {
      ::close(fd);
      claim.handed_over = true;
      return claim;
    }
  }
  claim.held.reset(new InstanceLock(fd, socket_path, listen_on(socket_path)));
  return claim;
}

}  // namespace murva::platform
