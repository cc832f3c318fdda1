#include "attempt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "child.hpp"
#include "descriptors.hpp"

void give_up(NotStarted &note, const char *call, int error,
             const char *usual_cause) {
  note = {call, error, usual_cause};
  _exit(127);
}

std::string describe(const NotStarted &note) {
  std::string said = note.call;
  if (note.error)
    said += std::string(": ") + std::strerror(note.error);
  if (note.usual_cause)
    said += std::string(". ") + note.usual_cause;
  return said;
}

std::string tried_in_a_child(const std::function<void(NotStarted &)> &attempt) {
  constexpr unsigned kBound = 10; // seconds; an attempt takes milliseconds
  const Shared<NotStarted> note;
  const Fd null = open_fd("/dev/null", O_RDWR);
  const pid_t child = or_throw(fork(), "fork");
  if (child == 0) {
    // Every signal at its default, as a row's program has them, whatever
    // the caller has ignored: a shell starts a background command with ^C
    // ignored, and the attempt at ^C would then find the machine refusing.
    reset_signals();
    alarm(kBound);
    for (int fd : {0, 1, 2})
      dup2(null.get(), fd);
    attempt(*note);
    _exit(0);
  }
  siginfo_t ended{};
  while (waitid(P_PID, child, &ended, WEXITED) < 0)
    or_throw(errno == EINTR ? 0 : -1, "waitid");
  if (ended.si_code == CLD_EXITED && ended.si_status == 0)
    return "";
  if (note->call)
    return describe(*note);
  if (ended.si_code == CLD_KILLED && ended.si_status == SIGALRM)
    return "an attempt did not end within " + std::to_string(kBound) + " s";
  return "an attempt ended with status " + std::to_string(ended.si_status);
}
