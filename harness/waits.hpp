// The harness's clock, and waits on descriptors that end by a deadline.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, for poll(); 0 once it has passed.
inline int ms_until(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  return static_cast<int>(std::max<Clock::rep>(
      0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
}

// Whether fd became readable, or hung up, before the deadline.
inline bool ready_by(int fd, Clock::time_point deadline) {
  pollfd ready{fd, POLLIN, 0};
  for (;;) {
    const int n = poll(&ready, 1, ms_until(deadline));
    if (n >= 0)
      return n > 0;
    if (errno != EINTR)
      throw std::system_error(errno, std::generic_category(), "poll");
  }
}

// What a read of fd to its end brought.
struct Read {
  std::string bytes;
  bool ended = false; // at the end of the file, or an error
};

// Reads fd until its end, until `enough` bytes have come, or until nothing
// has come by the deadline, whichever is first.
inline Read read_until(int fd, Clock::time_point deadline,
                       size_t enough = std::string::npos) {
  Read got;
  char chunk[4096];
  while (got.bytes.size() < enough && ready_by(fd, deadline)) {
    const ssize_t n =
        read(fd, chunk, std::min(sizeof chunk, enough - got.bytes.size()));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      got.ended = true;
      break;
    }
    got.bytes.append(chunk, static_cast<size_t>(n));
  }
  return got;
}
