// What a child does between fork and exec, for the bench's driver and the
// tests alike. The child is a copy of a process that may have
// threads, so it makes only system calls: no allocation, no locks.
#pragma once

#include <sys/mman.h>

#include <cerrno>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

// Why a child did not become the program, left for the parent: the call
// that failed and its error; and, where the machine refused what the
// situation needs, the usual cause. The strings are literals, which the
// parent, a copy of the same program, reads at the same addresses.
struct NotStarted {
  const char *call;
  int error;
  const char *usual_cause; // null unless the machine refused
};

// A T in memory that the parent shares with the child it forks, all zeros
// until written: what the child writes there, the parent reads.
template <typename T> class Shared {
public:
  Shared()
      : t_(static_cast<T *>(mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE,
                                 MAP_SHARED | MAP_ANONYMOUS, -1, 0))) {
    if (t_ == MAP_FAILED)
      throw std::system_error(errno, std::generic_category(), "mmap");
  }
  Shared(Shared &&other) noexcept
      : t_(std::exchange(other.t_, static_cast<T *>(MAP_FAILED))) {}
  Shared &operator=(Shared &&) = delete;
  ~Shared() {
    if (t_ != MAP_FAILED)
      munmap(t_, sizeof(T));
  }
  T *operator->() const { return t_; }
  T &operator*() const { return *t_; }

private:
  T *t_;
};

// The usual cause where this kernel lacks what a situation needs, as a
// literal: "This kernel does not WHAT; gVisor, for one, does not".
#define NOT_ON_THIS_KERNEL(what)                                               \
  "This kernel does not " what "; gVisor, for one, does not"

// Leaves why in the note, and ends the child.
[[noreturn]] void give_up(NotStarted &note, const char *call, int error = errno,
                          const char *usual_cause = nullptr);

// Every signal's disposition back to its default but those in `ignored`,
// which are ignored, and an empty mask: dispositions set to ignore, and the
// mask, would otherwise outlive the exec.
void reset_signals(std::span<const int> ignored = {});

// The descriptors open in this process. Listed just before fork, they are
// what the child closes one by one where close_range() is missing (Linux
// before 5.9) or refused; where /proc cannot be listed, none.
std::vector<int> open_before_fork();

// Puts each source on the descriptor of its index (-1: that one closed),
// those from `cloexec_from` on to be closed at exec, and closes every other
// descriptor. Returns the call that failed, or null.
const char *place_descriptors(std::span<const int> sources, int cloexec_from,
                              std::span<const int> open_before_fork);
