// What a child does between fork and exec, for the tests and the bench's
// driver alike. The child is a copy of a process that may have threads, so
// everything it runs here makes only system calls: no allocation, no locks,
// no exceptions. What it needs is made before fork.
#pragma once

#include <linux/filter.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "start.hpp"

// Why a child did not become the program, left for the parent: the call
// that failed and its error; and, where the machine refused what the
// situation needs, the usual cause. The strings are literals, which the
// parent, a copy of the same program, reads at the same addresses.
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

// The usual cause where this kernel lacks what a situation needs, as a
// literal: "This kernel does not WHAT; gVisor, for one, does not".
#define NOT_ON_THIS_KERNEL(what)                                               \
  "This kernel does not " what "; gVisor, for one, does not"

// Leaves why in the note, and ends the child.
[[noreturn]] void give_up(NotStarted &note, const char *call, int error = errno,
                          const char *usual_cause = nullptr);

// The note as a sentence: "call: error. Usual cause".
std::string describe(const NotStarted &note);

// Makes an attempt in a child of its own, its stdin, stdout and stderr on
// /dev/null so that nothing it leaves behind holds the caller's: "" where
// the attempt returned within 10 s, otherwise why not, as its note says.
std::string tried_in_a_child(const std::function<void(NotStarted &)> &attempt);

// Leads a new session and process group, its controlling terminal the
// given one where it is not -1.
void lead_session(int terminal, NotStarted &note);

// Every signal's disposition back to its default but those in `ignored`,
// which are ignored, and an empty mask: dispositions set to ignore, and the
// mask, would otherwise outlive the exec.
void reset_signals(std::span<const int> ignored = {});

// The descriptors open in this process. Listed just before fork, they are
// what the child closes one by one where close_range() is missing (Linux
// before 5.9) or refused; where /proc cannot be listed, none.
std::vector<int> open_before_fork();

// A descriptor as the program gets it: `source` on `target`.
struct Placement {
  int target;
  int source;
  bool closed_at_exec = false;
};

// Makes each placement, and closes every other descriptor. Returns the call
// that failed, or null.
const char *place_descriptors(std::span<const Placement> placements,
                              std::span<const int> open_before_fork);

// What the child leaves for the parent in memory they share.
struct ChildNote {
  NotStarted not_started;  // why it did not become the program, if it did not
  pid_t program;           // the program's process, as the parent sees it
  siginfo_t program_ended; // as the process that started it saw it
};

// All that the child of a test becomes the program with.
struct ProgramStart {
  const char *exe;
  char *const *argv;
  char *const *envp;
  // Where in envp the program's pid is written, in decimal, as it sees it.
  std::span<char *const> pid_rooms;
  std::span<const Placement> descriptors;
  std::span<const int> open_before_fork;
  // The terminal of its session, or -1.
  int terminal;
  StartedAs started_as;
  std::span<const int> ignored;
  std::optional<rlim_t> file_size_limit;
  // A directory to make its root, or null.
  const char *empty_root;
  const char *cwd;
  std::optional<int> seconds_since_boot;
  // The jail it execs in.
  const std::vector<sock_filter> *filter;
  bool listening;
  bool keep_privileges;
  ChildNote *note;
};

// Whether the child is the program, or a process that starts it (a shell,
// a script, a container's runtime) and waits for it.
bool starts_through_a_launcher(const ProgramStart &start);

// Ends in the program, or leaves why not in the note. Where a launcher
// starts it, the launcher records its pid and its end in the note; where the
// child is the program, the parent records its pid.
[[noreturn]] void become_program(const ProgramStart &start);

// Why the machine refuses what the child makes of the situation: the
// usual limits; an empty root (chroot(), or a user namespace in which it
// is allowed), and a user namespace alone; a time namespace; a PID
// namespace as Linux makes one. "" where it allows it.
std::string why_limits_are_too_low();
std::string why_no_empty_root();
std::string why_no_chroot_in_a_user_namespace();
std::string why_no_time_namespace();
std::string why_no_pid_namespace();
