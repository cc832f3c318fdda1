// Attempts made in a child process: memory the child shares with its
// parent, and the note in it that says why the child gave up.
#pragma once

#include <sys/mman.h>

#include <cerrno>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

// Why a child gave up, left for the parent: the call that failed and its
// error; and, where the machine refused what was tried, the usual cause.
// The strings are literals, which the parent, a copy of the same program,
// reads at the same addresses.
struct NotStarted {
  const char *call;
  int error;
  const char *usual_cause;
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

// The usual cause where this kernel lacks what was tried, as a literal:
// "This kernel does not WHAT; gVisor, for one, does not".
#define NOT_ON_THIS_KERNEL(what)                                               \
  "This kernel does not " what "; gVisor, for one, does not"

// In the child: leaves why in the note, and ends the child.
[[noreturn]] void give_up(NotStarted &note, const char *call, int error = errno,
                          const char *usual_cause = nullptr);

// The note as a sentence: "call: error. Usual cause".
std::string describe(const NotStarted &note);

// Makes an attempt in a child of its own, its stdin, stdout and stderr on
// /dev/null so that nothing it leaves behind holds the caller's, and every
// signal at its default: "" where the attempt returned within 10 s,
// otherwise why not, as its note says.
std::string tried_in_a_child(const std::function<void(NotStarted &)> &attempt);
