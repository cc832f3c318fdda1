#include "child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "descriptors.hpp"

void give_up(NotStarted &note, const char *call, int error,
             const char *usual_cause) {
  note = {call, error, usual_cause};
  _exit(127);
}

void reset_signals(std::span<const int> ignored) {
  struct sigaction disposition = {};
  for (int sig = 1; sig < NSIG; ++sig) {
    disposition.sa_handler =
        std::find(ignored.begin(), ignored.end(), sig) != ignored.end()
            ? SIG_IGN
            : SIG_DFL;
    sigaction(sig, &disposition, nullptr);
  }
  sigset_t nothing;
  sigemptyset(&nothing);
  sigprocmask(SIG_SETMASK, &nothing, nullptr);
}

std::vector<int> open_before_fork() {
  std::error_code unreadable; // then close_range() alone closes them
  return open_descriptors("self", unreadable);
}

const char *place_descriptors(std::span<const int> sources, int cloexec_from,
                              std::span<const int> open_before_fork) {
  // Each source is lifted above the targets first, so that placing one
  // cannot clobber another.
  const int targets = static_cast<int>(sources.size());
  int lifted[8];
  if (sources.size() > std::size(lifted))
    return "place_descriptors: too many";
  for (int target = 0; target < targets; ++target) {
    lifted[target] = sources[target] < 0
                         ? -1
                         : fcntl(sources[target], F_DUPFD_CLOEXEC, targets);
    if (sources[target] >= 0 && lifted[target] < 0)
      return "fcntl(F_DUPFD_CLOEXEC)";
  }
  for (int target = 0; target < targets; ++target)
    if (lifted[target] < 0)
      close(target);
    else if (dup3(lifted[target], target,
                  target >= cloexec_from ? O_CLOEXEC : 0) < 0)
      return "dup3";
  // The lifted copies close at exec.
  if (close_range(targets, ~0U, 0) == 0)
    return nullptr;
  if (open_before_fork.empty()) // errno is still close_range()'s
    return "close_range, and /proc/self/fd could not be listed";
  for (int fd : open_before_fork)
    if (fd >= targets)
      close(fd);
  return nullptr;
}
