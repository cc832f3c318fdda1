#include "refusals.hpp"

#include <linux/capability.h>
#include <sys/ioctl.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "attempt.hpp"
#include "child.hpp"
#include "descriptors.hpp"
#include "jail.hpp"
#include "terminals.hpp"

namespace {

const char *const kContainerProfile =
    "A container's security profile is the usual cause";

// Where the kernel lacks a call, it answers EINVAL; a profile that refuses
// it, EPERM or ENOSYS.
const char *usual_cause(int error, const char *otherwise) {
  return error == EINVAL ? NOT_ON_THIS_KERNEL("support it") : otherwise;
}

// ---- Each word's question ---------------------------------------------------

// The usual resource limits, each at least what a row needs.
std::string why_limits_are_too_low() {
  for (const UsualLimit &limit : usual_limits()) {
    rlimit now;
    if (getrlimit(limit.resource, &now) < 0)
      return std::string("getrlimit: ") + std::strerror(errno);
    if (now.rlim_max < limit.needs)
      return std::string(limit.name) + ": a hard limit of " +
             std::to_string(now.rlim_max) + ", below the " +
             std::to_string(limit.needs) +
             " a row needs. A hard limit given to whoever runs the tests "
             "(ulimit -H) is the usual cause";
  }
  return "";
}

// A root directory of the test's own: chroot(), or a user namespace in
// which it is allowed.
std::string why_no_empty_root() {
  return tried_in_a_child(
      [](NotStarted &note) { enter_empty_root("/", note); });
}

std::string why_no_chroot_in_a_user_namespace() {
  return tried_in_a_child([](NotStarted &note) {
    if (unshare(CLONE_NEWUSER) < 0)
      give_up(note, "unshare(CLONE_NEWUSER)", errno, kNamespaceRefused);
    if (chroot("/") < 0)
      give_up(note, "chroot in a new user namespace", errno, kNamespaceRefused);
  });
}

// Taking chroot() away from a program: CAP_SYS_CHROOT out of the bounding
// set, as `refuse EPERM chroot` does, and then coreutils' chroot execd. A
// program that is not root has no capability to lose.
std::string why_no_cap_drop() {
  return tried_in_a_child([](NotStarted &note) {
    const pid_t child = fork();
    if (child == 0) {
      prctl(PR_CAPBSET_DROP, CAP_SYS_CHROOT, 0, 0, 0);
      execl("/usr/sbin/chroot", "chroot", "/", "/bin/true", nullptr);
      _exit(127);
    }
    int status;
    if (waitpid(child, &status, 0) < 0)
      give_up(note, "waitpid");
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
      give_up(note, "execl(/usr/sbin/chroot)", 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
      give_up(note,
              "chroot() went on in a program started without "
              "CAP_SYS_CHROOT in its bounding set",
              0, "gVisor, for one, gives the capability back");
  });
}

// Whether this process has the capability in its effective set.
bool capable(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
  return syscall(SYS_capget, &header, sets) == 0 &&
         (sets[capability / 32].effective & (1U << (capability % 32)));
}

// A set-ID copy started as such, jailed and watched.
std::string why_no_setid_start() {
  if (geteuid() != 0)
    return "a set-ID start: not root. Only root may install a copy set-ID to "
           "another user or group and start it so: tests run by another "
           "user are the usual cause";
  // The child puts itself under the filter without no_new_privs, which
  // takes CAP_SYS_ADMIN; where the jail listens, the listener reads the
  // program's descriptors, auxiliary vector and memory through /proc, which
  // a set-ID program, not dumpable, keeps from whoever lacks CAP_SYS_PTRACE.
  if (!capable(CAP_SYS_ADMIN))
    return "a set-ID start: the tests lack CAP_SYS_ADMIN, to jail it without "
           "no_new_privs. A container's default capabilities (Docker's, "
           "Podman's) are the usual cause";
  if (why_refused("listener").empty() && !capable(CAP_SYS_PTRACE))
    return "a set-ID start: the tests lack CAP_SYS_PTRACE, to watch it. A "
           "container's default capabilities (Docker's, Podman's) are the "
           "usual cause";
  if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1)
    return "a set-ID start: the tests run with no_new_privs, and the kernel "
           "then starts a set-ID file as its caller. A seccomp filter of "
           "whatever started them, or a container run with "
           "no-new-privileges, is the usual cause";
  struct statvfs mount;
  if (statvfs(DORVENQUIL_SCRATCH, &mount) < 0)
    return std::string("statvfs: ") + std::strerror(errno);
  if (mount.f_flag & ST_NOSUID)
    return "a set-ID start: the build directory is on a file system mounted "
           "nosuid. A container's or a host's mount options are the usual "
           "cause";
  return "";
}

std::string why_no_time_namespace() {
  return tried_in_a_child(
      [](NotStarted &note) { start_moments_after_boot(3, note); });
}

// A container as the rows make one: PID, UTS and mount namespaces, a host
// name and a /proc of its own; and, as Linux makes it, a PID 1 that the
// kernel sends no signal whose action is the default (gVisor does): its
// write to a pipe whose reader has gone fails, and it lives. That is asked
// first, for gVisor lets a /proc mounted in a mount namespace of its own
// reach every other: the tests' own /proc must still be theirs after.
std::string why_no_pid_namespace() {
  std::string why = tried_in_a_child([](NotStarted &note) {
    enter_container("container", note);
    const pid_t init = fork();
    if (init == 0) {
      int ends[2];
      if (getpid() != 1 || pipe(ends) < 0 || close(ends[0]) < 0 ||
          write(ends[1], "", 1) >= 0 || errno != EPIPE)
        _exit(1);
      mount_proc_of_its_pid_namespace(note);
      _exit(0);
    }
    int status;
    if (init < 0 || waitpid(init, &status, 0) < 0)
      give_up(note, "fork, or waitpid, in a new PID namespace");
    if (note.call) // its PID 1 gave up, and said why
      _exit(1);
    if (status != 0)
      give_up(note,
              "the first process in a new PID namespace was not its PID 1, "
              "or was killed by SIGPIPE",
              0, NOT_ON_THIS_KERNEL("spare its PID 1 so"));
  });
  std::error_code error;
  if (why.empty() && std::filesystem::read_symlink("/proc/self", error) !=
                         std::to_string(getpid()))
    why = "a /proc mounted in a container's mount namespace reached the "
          "tests' own. " NOT_ON_THIS_KERNEL("keep mount namespaces apart");
  return why;
}

std::string why_no_hangup() {
  Fd slave = make_hung_up_terminal();
  termios mode;
  return tcgetattr(slave.get(), &mode) < 0 && errno == EIO
             ? ""
             : "a terminal whose master had closed was not hung "
               "up. " NOT_ON_THIS_KERNEL("hang such a terminal up");
}

// A job writes nothing to the terminal of its session from a group of its
// own, which is not the foreground group, as a shell's background job does.
std::string why_no_tostop() {
  const Pty pty = make_terminal({.tostop = true});
  const int terminal = pty.slave.get();
  return tried_in_a_child([terminal](NotStarted &note) {
    lead_session(terminal, note);
    const pid_t job = fork();
    if (job == 0) {
      alarm(5); // where the write blocks instead, as in gVisor
      setpgid(0, 0);
      (void)!write(terminal, "", 0);
      _exit(0);
    }
    siginfo_t ended{};
    waitid(P_PID, job, &ended, WEXITED | WSTOPPED);
    const bool stopped = ended.si_code == CLD_STOPPED;
    kill(job, SIGKILL);
    waitid(P_PID, job, &ended, WEXITED);
    if (!stopped)
      give_up(note,
              "a background job's write to a terminal with tostop went on", 0,
              NOT_ON_THIS_KERNEL("stop such a job"));
  });
}

// A job takes the terminal, says so on a pipe, and waits; then ^C is typed.
std::string why_no_interrupt() {
  const Pty pty = make_terminal({});
  const int master = pty.master.get(), slave = pty.slave.get();
  const auto [ready, job_ready] = make_pipe();
  return tried_in_a_child([&, master, slave](NotStarted &note) {
    const pid_t job = fork();
    if (job == 0) {
      alarm(5); // where ^C does not end it
      lead_session(slave, note);
      if (write(job_ready.get(), "x", 1) == 1)
        for (;;)
          pause();
      _exit(1);
    }
    close(job_ready.get()); // so that a job that ends early is seen
    char byte;
    if (read(ready.get(), &byte, 1) != 1)
      _exit(1); // the job could not take the terminal, and left why
    (void)!write(master, "\x03", 1);
    siginfo_t ended{};
    waitid(P_PID, job, &ended, WEXITED);
    if (ended.si_code != CLD_KILLED || ended.si_status != SIGINT)
      give_up(note,
              "^C typed on a terminal did not interrupt its "
              "foreground job",
              0, NOT_ON_THIS_KERNEL("take it so"));
  });
}

// Turning address-space randomization off, as the bench does to count the
// page faults of a start.
std::string why_no_personality() {
  return tried_in_a_child([](NotStarted &note) {
    const int persona = personality(0xffffffff);
    if (persona < 0)
      give_up(note, "personality(0xffffffff)", errno,
              usual_cause(errno, kContainerProfile));
    if (personality(persona | ADDR_NO_RANDOMIZE) < 0)
      give_up(note, "personality(ADDR_NO_RANDOMIZE)", errno,
              usual_cause(errno, kContainerProfile));
  });
}

// Being traced by its parent, as the bench counts a start's system calls.
std::string why_no_ptrace() {
  return tried_in_a_child([](NotStarted &note) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) < 0)
      give_up(note, "ptrace(PTRACE_TRACEME)", errno,
              usual_cause(errno, "A container's security profile, or "
                                 "Yama's ptrace_scope, is the usual cause"));
  });
}

bool acting_as_if_everything_were_refused = false;

} // namespace

const std::vector<Refusal> &refusals() {
  static const std::vector<Refusal> all = {
      {"hard_limits", why_limits_are_too_low},
      {"empty_root", why_no_empty_root},
      {"userns", why_no_chroot_in_a_user_namespace},
      {"cap_drop", why_no_cap_drop},
      {"setid", why_no_setid_start},
      {"timens", why_no_time_namespace},
      {"pidns", why_no_pid_namespace},
      {"hangup", why_no_hangup},
      {"tostop", why_no_tostop},
      {"interrupt", why_no_interrupt},
      {"listener", try_listening},
      {"personality", why_no_personality},
      {"ptrace", why_no_ptrace},
  };
  return all;
}

const std::string &why_refused(std::string_view word) {
  static const std::string as_if =
      "the tests were told to act as if it were refused";
  static std::map<std::string, std::string, std::less<>> asked;
  if (acting_as_if_everything_were_refused)
    return as_if;
  if (const auto found = asked.find(word); found != asked.end())
    return found->second;
  for (const Refusal &refusal : refusals())
    if (refusal.word == word)
      return asked[std::string(word)] = refusal.ask();
  throw std::invalid_argument("no refusal is named " + std::string(word));
}

std::string refused_of(const std::vector<std::string_view> &words) {
  std::string all;
  for (std::string_view word : words)
    if (const std::string &why = why_refused(word); !why.empty())
      all += (all.empty() ? "" : ". ") + std::string("this machine refuses ") +
             std::string(word) + ": " + why;
  return all;
}

void require(const std::vector<std::string_view> &words) {
  if (const std::string refused = refused_of(words); !refused.empty())
    throw Refused(refused);
}

std::vector<std::string_view> needs(const Situation &s) {
  std::vector<std::string_view> words = {"hard_limits"};
  if (s.empty_root)
    words.push_back("empty_root");
  if (s.installed != Installed::Plain)
    words.push_back("setid");
  if (s.seconds_since_boot)
    words.push_back("timens");
  if (in_a_container(s.started_as))
    words.push_back("pidns");
  if (s.stdio.out == Out::HungUpTerminal)
    words.push_back("hangup");
  if (s.terminal.tostop && (s.started_as == StartedAs::BackgroundJob ||
                            s.started_as == StartedAs::ByTimeoutInAScript))
    words.push_back("tostop");
  if (s.interrupt == Interrupt::CtrlC)
    words.push_back("interrupt");
  return words;
}

void act_as_if_everything_were_refused() {
  acting_as_if_everything_were_refused = true;
}
