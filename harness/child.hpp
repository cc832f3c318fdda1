// What a child does between fork and exec, for the tests and the bench's
// driver alike. The child is a copy of a process that may have threads, so
// everything it runs here makes only system calls: no allocation, no locks,
// no exceptions. What it needs is made before fork.
#pragma once

#include <linux/filter.h>
#include <signal.h>
#include <sys/resource.h>

#include <optional>
#include <span>
#include <vector>

#include "attempt.hpp"
#include "environment.hpp"
#include "situation.hpp"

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
std::vector<int> list_open_descriptors();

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
  const Environment *env;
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
  const char *hostname; // a container's
  // The jail it execs in: none where the filter is empty.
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

// The steps that a refusal may stop, which the machine is asked about
// (refusals.hpp) by taking them in a child of its own.

// A resource limit every situation starts with, soft and hard alike, and
// the least of it that a row needs.
struct UsualLimit {
  int resource;
  const char *name;
  rlim_t value;
  rlim_t needs;
};
std::span<const UsualLimit> usual_limits();

// Makes dir the root directory: with chroot where the process may, and
// otherwise in a user namespace of its own, in which it may.
void enter_empty_root(const char *dir, NotStarted &note);

// Its children in a container: PID, UTS and mount namespaces of their own,
// the first child its PID 1, under this host name.
void enter_container(const char *hostname, NotStarted &note);

// In that PID 1: a /proc of the container's own.
void mount_proc_of_its_pid_namespace(NotStarted &note);

// Moves the monotonic and boot clocks, for this process and what it execs,
// to read `seconds` since boot: a time namespace of its own, entered at
// once.
void start_moments_after_boot(int seconds, NotStarted &note);

// The usual cause where a namespace, or a user namespace to make it in, is
// refused.
extern const char *const kNamespaceRefused;
