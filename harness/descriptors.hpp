// Owned descriptors, and the pipes, sockets and files the harness makes.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

// The result of a call that fails with -1 and errno; where it failed,
// throws its error, naming the call.
template <typename Result> Result or_throw(Result result, const char *what) {
  if (result < 0)
    throw std::system_error(errno, std::generic_category(), what);
  return result;
}

// An owned file descriptor; -1 stands for "closed".
class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd &operator=(Fd &&other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0)
      close(fd_);
  }
  int get() const { return fd_; }
  // A second descriptor for the same open file.
  Fd share() const {
    return Fd(or_throw(fcntl(fd_, F_DUPFD_CLOEXEC, 3), "F_DUPFD_CLOEXEC"));
  }

private:
  int fd_;
};

inline Fd open_fd(const std::filesystem::path &path, int flags) {
  return Fd(or_throw(open(path.c_str(), flags | O_CLOEXEC, 0644), "open"));
}

inline void write_all(int fd, std::string_view bytes) {
  if (or_throw(write(fd, bytes.data(), bytes.size()), "write") !=
      static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("short write while setting up");
}

// A new file holding the bytes.
inline void create_file(const std::filesystem::path &path,
                        std::string_view bytes) {
  write_all(open_fd(path, O_WRONLY | O_CREAT | O_EXCL).get(), bytes);
}

// The whole of a file; empty if it cannot be read. A file under /proc
// whose process has just gone fails its read (ESRCH): libstdc++'s streams
// would throw there, so it is read with read().
inline std::string slurp(const std::filesystem::path &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string bytes;
  char chunk[4096];
  ssize_t n;
  while (fd >= 0 && (n = read(fd, chunk, sizeof chunk)) != 0) {
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      bytes.clear();
      break;
    }
    bytes.append(chunk, static_cast<size_t>(n));
  }
  if (fd >= 0)
    close(fd);
  return bytes;
}

// Read end first.
inline std::pair<Fd, Fd> make_pipe() {
  int ends[2];
  or_throw(pipe2(ends, O_CLOEXEC), "pipe2");
  return {Fd(ends[0]), Fd(ends[1])};
}

// Two connected Unix sockets: SOCK_STREAM, as a journal's stdout is, or
// SOCK_SEQPACKET, which keeps each message whole.
inline std::pair<Fd, Fd> make_socket_pair(int type) {
  int ends[2];
  or_throw(socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends), "socketpair");
  return {Fd(ends[0]), Fd(ends[1])};
}

// The descriptors open in a process ("self" or a pid), in order; empty
// where /proc cannot be read, and then `error` says why.
inline std::vector<int> open_descriptors(const std::string &process,
                                         std::error_code &error) {
  std::vector<int> fds;
  for (const auto &entry :
       std::filesystem::directory_iterator("/proc/" + process + "/fd", error))
    fds.push_back(std::stoi(entry.path().filename()));
  std::sort(fds.begin(), fds.end());
  return fds;
}
