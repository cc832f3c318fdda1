// The seccomp jail that every row's program runs in: the calls it admits,
// the child's way in, and the parent's watch over the program inside.
//
// It admits what the C library's start-up and stdio call to write the
// notice, each call with its arguments bounded (jail.cpp lists them, and
// why), and the exec that starts the program. Where this machine gives a
// seccomp listener that can let a call go on, every one of those calls but
// the child's handover of the listener and the exit waits on it: a write to
// stdout is counted, and each start-up call is checked further than a
// filter can (how many times it is made, the path it names, what it is
// made on) before it is let go on; any call off the list, or past those
// checks, is named, and the program is killed. Elsewhere (Linux before
// 5.5, gVisor, a supervisor that holds the listener) the filter alone
// decides: the writes go on uncounted, the start-up calls go on within
// their argument bounds however often they are made, and the kernel kills
// the program at any call off the list, which is then not named.
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// The descriptor on which the child hands the listener to the parent, past
// the connection that socket activation passes as fd 3. Its exec closes it,
// and the program can make no descriptor again.
inline constexpr int kListenerHandover = 4;

// The exec that starts the program, by the pointers the child passes.
struct StartingExec {
  const void *path;
  const void *argv;
  const void *envp;
};

// A child puts itself under a filter that sends getppid() to a listener,
// hands the listener over and calls it; the parent lets the call go on.
// "" where every step worked, otherwise which failed and its error: the
// question behind the refusal `listener` (refusals.hpp).
std::string try_listening();

// In the child, between fork and exec, and only system calls: loads the
// filter and, when listening, hands its listener over. Without
// no_new_privs (`keep_privileges`, for a program installed set-user-ID or
// set-group-ID), the child must have CAP_SYS_ADMIN. Returns the call that
// failed, errno saying why, or null.
const char *enter_jail(const std::vector<sock_filter> &filter, bool listening,
                       bool keep_privileges = false);

// In the parent: the listener, received on its end of the handover; -1
// where none came, as when the child ended before it handed one over.
int receive_listener(int handover);

// What the jail saw of the program while listening, at its writes.
struct Listened {
  int writes = 0;          // to stdout, each let go on
  std::string descriptors; // those open at its first write, as "0 1 2"
  int secure = -1;         // AT_SECURE as its first write saw it
  // Where it stood among the processes of its session at its first write:
  // "WHO leads its session, WHO its group, TERMINAL" and ", PID 1" where it
  // was PID 1 of its PID namespace. WHO is "it", "its parent" or
  // "another"; TERMINAL, "in the foreground", "in the background" or "no
  // terminal".
  std::string standing;
  // The signals it had ignored and blocked at its first write.
  std::vector<int> ignored;
  std::vector<int> blocked;
};

// How the jail holds the program: stopping it at any call off its list, as
// every row runs; or only watching it, every call let go on, to show what a
// row's checks see of a program that the jail would have stopped. Where it
// cannot listen, a jail that only watches is set aside: no filter at all.
enum class Jailing {
  Stopping,
  Watching,
};

// The jail of one run: its filter, and what its listener has seen.
class Jail {
public:
  // `starts_secure`: the program is installed so that the kernel marks its
  // start secure (AT_SECURE), and its C library then checks fd 0, 1 and 2.
  Jail(const StartingExec &exec, bool listening, bool starts_secure,
       Jailing jailing = Jailing::Stopping);

  // Empty where the jail is set aside.
  const std::vector<sock_filter> &filter() const { return filter_; }
  const Listened &listened() const { return listened_; }

  // In the parent, once the listener is readable: answers the call waiting
  // on it. A write to stdout is counted and let go on, and so is a start-up
  // call that passes its checks, and "" is returned; any other call is not
  // answered, and what to report is returned: "stopped by the jail at its
  // call to NAME (NUMBER), arguments ...", and why, or why the call could
  // not be answered. Either ends the run.
  std::string answer_waiting_call(int listener);

  ~Jail();
  Jail(const Jail &) = delete;
  Jail &operator=(const Jail &) = delete;

  struct Admission;

private:
  // What the jail makes of an x86-64 call: "" to let it go on, or why it
  // stops the program at a call it admits; none where it admits no such
  // call. A write to stdout is counted.
  std::optional<std::string> judge(const seccomp_notif &call);

  Jailing jailing_;
  std::vector<Admission> admitted_;
  std::vector<int> times_; // each admission's calls so far
  std::vector<sock_filter> filter_;
  Listened listened_;
};
