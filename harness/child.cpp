#include "child.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "descriptors.hpp"
#include "jail.hpp"

const char *const kNamespaceRefused =
    "A container's security profile, or a host that forbids user "
    "namespaces, is the usual cause";

namespace {

// ---- The program's place among the processes of its session ---------------

// A process group of its own, the terminal's foreground group where it is
// `foreground`, as a shell with job control starts a job. The job asks for
// the terminal from outside the foreground group: SIGTTOU is blocked
// meanwhile, as shells do.
void join_group_of_its_own(int terminal, bool foreground, NotStarted &note) {
  if (setpgid(0, 0) < 0)
    give_up(note, "setpgid");
  if (!foreground)
    return;
  sigset_t ttou, before;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  sigprocmask(SIG_BLOCK, &ttou, &before);
  if (tcsetpgrp(terminal, getpgrp()) < 0)
    give_up(note, "tcsetpgrp");
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

// Forks the next process down; returns in it. The process above stands for
// a launcher: it holds no descriptor, so that an end of a pipe or socket is
// seen as the program's alone; it waits for the one below, stopped or ended,
// and ends then, killing one that was stopped. Where the one below is the
// program, the launcher records its pid (as fork gave it, in the parent's
// PID namespace) and its end.
void launch(const ProgramStart &start, bool program) {
  ChildNote &note = *start.note;
  const pid_t below = fork();
  if (below < 0)
    give_up(note.not_started, "fork");
  if (below == 0)
    return;
  if (program)
    __atomic_store_n(&note.program, below, __ATOMIC_RELEASE);
  place_descriptors({}, start.open_before_fork);
  siginfo_t ended{};
  while (waitid(P_PID, below, &ended, WEXITED | WSTOPPED) < 0 && errno == EINTR)
    ;
  if (program)
    note.program_ended = ended;
  if (ended.si_code == CLD_STOPPED) {
    kill(below, SIGKILL);
    waitid(P_PID, below, &ended, WEXITED);
  }
  _exit(0);
}

// New namespaces of the kinds in `flags`: with unshare() where the process
// may, and otherwise in a user namespace of its own, in which it may.
// Returns unshare()'s result.
int unshare_even_unprivileged(int flags) {
  if (unshare(flags) == 0)
    return 0;
  return errno == EPERM ? unshare(CLONE_NEWUSER | flags) : -1;
}

// Puts the child where the situation has the program among the processes
// of its session, with the launchers above it; returns in the program's
// process, once the pid of it is recorded.
void take_its_place(const ProgramStart &start) {
  NotStarted &note = start.note->not_started;
  const int terminal = start.terminal;
  switch (start.started_as) {
  case StartedAs::ByAScript:
    lead_session(terminal, note);
    launch(start, true);
    break;
  case StartedAs::AtAPrompt:
  case StartedAs::BackgroundJob:
    lead_session(terminal, note);
    launch(start, true);
    join_group_of_its_own(terminal,
                          start.started_as != StartedAs::BackgroundJob, note);
    break;
  case StartedAs::ByAForegroundJob:
    lead_session(terminal, note);
    launch(start, false); // the job
    join_group_of_its_own(terminal, true, note);
    launch(start, true);
    break;
  case StartedAs::ByAForegroundJobsScript:
    lead_session(terminal, note);
    launch(start, false); // the job
    join_group_of_its_own(terminal, true, note);
    launch(start, false); // its script, in its group
    launch(start, true);
    break;
  case StartedAs::ByTimeoutInAScript: {
    lead_session(terminal, note);
    launch(start, false); // the script, the foreground job
    join_group_of_its_own(terminal, true, note);
    launch(start, false); // timeout, in a group of its own
    join_group_of_its_own(terminal, false, note);
    // timeout keeps itself from being stopped with its child, which it
    // then starts with the signals as they were.
    static constexpr int kJobControlStops[] = {SIGTTIN, SIGTTOU};
    reset_signals(kJobControlStops);
    launch(start, true);
    reset_signals(start.ignored);
    break;
  }
  case StartedAs::ByDpkgUnderApt:
    lead_session(terminal, note);
    launch(start, false); // the maintainer script, in dpkg's group
    launch(start, true);
    break;
  case StartedAs::SessionLeader:
    lead_session(terminal, note);
    break;
  case StartedAs::ContainerInit:
    enter_container(start.hostname, note);
    launch(start, true);
    mount_proc_of_its_pid_namespace(note);
    lead_session(terminal, note);
    break;
  case StartedAs::ByAContainersShell:
    enter_container(start.hostname, note);
    launch(start, false); // sh -c, its PID 1
    mount_proc_of_its_pid_namespace(note);
    lead_session(-1, note);
    launch(start, true);
    break;
  }
  // The program must not start before whoever started it has recorded its
  // pid, by which the test signals it; that takes microseconds.
  while (__atomic_load_n(&start.note->program, __ATOMIC_ACQUIRE) == 0)
    sched_yield();
}

// ---- What the program inherits besides -------------------------------------

// The resource limits every situation starts with, soft and hard alike: a
// login shell's soft limits on Debian 12 and 13, but never a core file. The
// program can read none without a call the jail refuses, but for the
// stack's soft limit, which glibc's start-up reads. The limits left out
// bound only what the jail refuses anyway (locked memory, processes, file
// locks, message queues, priorities, queued signals, real-time), or nothing
// (RSS): a container may not raise them, and gVisor cannot set most.
//
// Where the machine's hard limit is lower, the program gets that. Below
// `needs`, no row runs (the refusal `hard_limits`), and
// `probe_machine --least-hard-limits` prints them: far above what a
// start-up needs of address space, data and stack, and above what a row
// needs besides: the bytes it writes to a file, the descriptors the
// harness places (up to 251, with copies lifted above them), and the
// parent's CPU budget.
constexpr rlim_t kUnlimited = RLIM_INFINITY;
constexpr rlim_t kMiB = 1 << 20;
constexpr UsualLimit kUsualLimits[] = {
    {RLIMIT_AS, "RLIMIT_AS", kUnlimited, 16 * kMiB},
    {RLIMIT_CORE, "RLIMIT_CORE", 0, 0},
    {RLIMIT_CPU, "RLIMIT_CPU", kUnlimited, 1},
    {RLIMIT_DATA, "RLIMIT_DATA", kUnlimited, 16 * kMiB},
    {RLIMIT_FSIZE, "RLIMIT_FSIZE", kUnlimited, kMiB},
    {RLIMIT_NOFILE, "RLIMIT_NOFILE", 1024, 512},
    {RLIMIT_STACK, "RLIMIT_STACK", 8 * kMiB, kMiB},
};

// Sets what the program inherits of this process but its descriptors and
// signals: the usual limits and the situation's file size limit; the umask
// of a Debian login, 022; the plain Linux personality, with address-space
// randomization (where personality() is missing, as in gVisor, there is no
// other).
void set_inherited(const ProgramStart &start, NotStarted &note) {
  for (const UsualLimit &limit : kUsualLimits) {
    rlimit now;
    if (getrlimit(limit.resource, &now) < 0)
      give_up(note, "getrlimit");
    const rlim_t value =
        std::min(limit.resource == RLIMIT_FSIZE && start.file_size_limit
                     ? *start.file_size_limit
                     : limit.value,
                 now.rlim_max);
    const rlimit both = {value, value};
    if ((now.rlim_cur != value || now.rlim_max != value) &&
        setrlimit(limit.resource, &both) < 0)
      give_up(note, "setrlimit");
  }
  umask(022);
  const int persona = personality(0xffffffff);
  if (persona > 0 && personality(PER_LINUX) < 0)
    give_up(note, "personality(PER_LINUX)");
}

const char *const kNoTimeNamespaces =
    NOT_ON_THIS_KERNEL("have time namespaces (Linux 5.6 brought them)");

} // namespace

void lead_session(int terminal, NotStarted &note) {
  if (setsid() < 0)
    give_up(note, "setsid");
  if (terminal >= 0 && ioctl(terminal, TIOCSCTTY, 0) < 0)
    give_up(note, "ioctl(TIOCSCTTY)");
}

void reset_signals(std::span<const int> ignored) {
  // The kernel's own call: glibc's sigaction() refuses the two signals it
  // keeps for itself (32 and 33), which a caller started by glibc's
  // posix_spawn(), as make starts one, has ignored.
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
  } disposition = {};
  for (int sig = 1; sig <= 64; ++sig) {
    disposition.handler =
        std::find(ignored.begin(), ignored.end(), sig) != ignored.end()
            ? SIG_IGN
            : SIG_DFL;
    syscall(SYS_rt_sigaction, sig, &disposition, nullptr,
            sizeof disposition.mask);
  }
  sigset_t nothing;
  sigemptyset(&nothing);
  sigprocmask(SIG_SETMASK, &nothing, nullptr);
}

std::vector<int> list_open_descriptors() {
  std::error_code unreadable; // then close_range() alone closes them
  return open_descriptors("self", unreadable);
}

const char *place_descriptors(std::span<const Placement> placements,
                              std::span<const int> open_before_fork) {
  const auto placed = [&](int fd) {
    return std::any_of(placements.begin(), placements.end(),
                       [&](const Placement &p) { return p.target == fd; });
  };
  // Each source is lifted above every target first, so that placing one
  // cannot clobber another.
  int above = 0;
  for (const Placement &p : placements)
    above = std::max(above, p.target + 1);
  int lifted[8];
  if (placements.size() > std::size(lifted))
    return "place_descriptors: too many";
  for (size_t i = 0; i < placements.size(); ++i) {
    lifted[i] = fcntl(placements[i].source, F_DUPFD_CLOEXEC, above);
    if (lifted[i] < 0)
      return "fcntl(F_DUPFD_CLOEXEC)";
  }
  for (size_t i = 0; i < placements.size(); ++i) {
    const Placement &p = placements[i];
    if (dup3(lifted[i], p.target, p.closed_at_exec ? O_CLOEXEC : 0) < 0)
      return "dup3";
  }
  for (int fd = 0; fd < above; ++fd)
    if (!placed(fd))
      close(fd);
  // The lifted copies close at exec.
  if (close_range(above, ~0U, 0) == 0)
    return nullptr;
  if (open_before_fork.empty()) // errno is still close_range()'s
    return "close_range, and /proc/self/fd could not be listed";
  for (int fd : open_before_fork)
    if (fd >= above)
      close(fd);
  return nullptr;
}

bool starts_through_a_launcher(const ProgramStart &start) {
  return start.started_as != StartedAs::SessionLeader;
}

void become_program(const ProgramStart &start) {
  NotStarted &note = start.note->not_started;
  reset_signals(start.ignored);
  take_its_place(start);
  start.env->write_pid(getpid());
  // The limits first: the descriptors are placed within them.
  set_inherited(start, note);
  if (const char *failed =
          place_descriptors(start.descriptors, start.open_before_fork))
    give_up(note, failed);
  if (start.empty_root)
    enter_empty_root(start.empty_root, note);
  if (start.seconds_since_boot)
    start_moments_after_boot(*start.seconds_since_boot, note);
  if (chdir(start.cwd) < 0)
    give_up(note, "chdir");
  if (!start.filter->empty())
    if (const char *failed =
            enter_jail(*start.filter, start.listening, start.keep_privileges))
      give_up(note, failed);
  execve(start.exe, start.argv, start.env->envp());
  give_up(note, "execve");
}

std::span<const UsualLimit> usual_limits() { return kUsualLimits; }

void enter_empty_root(const char *dir, NotStarted &note) {
  if (chroot(dir) == 0)
    return;
  if (errno != EPERM)
    give_up(note, "chroot");
  if (unshare(CLONE_NEWUSER) < 0)
    give_up(note, "chroot: Operation not permitted; unshare(CLONE_NEWUSER)",
            errno, kNamespaceRefused);
  if (chroot(dir) < 0)
    give_up(note,
            "chroot: Operation not permitted; chroot in a new user "
            "namespace",
            errno, kNamespaceRefused);
}

void enter_container(const char *hostname, NotStarted &note) {
  if (unshare_even_unprivileged(CLONE_NEWPID | CLONE_NEWUTS | CLONE_NEWNS) < 0)
    give_up(note, "unshare(CLONE_NEWPID | CLONE_NEWUTS | CLONE_NEWNS)", errno,
            kNamespaceRefused);
  if (sethostname(hostname, std::strlen(hostname)) < 0)
    give_up(note, "sethostname");
}

// The host's /proc, on which it lands, is made private first, so that the
// mount does not reach the host's namespace. (`/` may be no mount point, as
// in a chroot.)
void mount_proc_of_its_pid_namespace(NotStarted &note) {
  if (mount(nullptr, "/proc", nullptr, MS_PRIVATE, nullptr) < 0)
    give_up(note, "mount(/proc, MS_PRIVATE)");
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
            nullptr) < 0)
    give_up(note, "mount(proc)", errno,
            "A container's masked /proc, which a user namespace may not "
            "mount afresh, is the usual cause");
}

void start_moments_after_boot(int seconds, NotStarted &note) {
  if (unshare_even_unprivileged(CLONE_NEWTIME) < 0)
    give_up(note, "unshare(CLONE_NEWTIME)", errno,
            errno == EINVAL ? kNoTimeNamespaces : kNamespaceRefused);
  // "<clock> <seconds> <nanoseconds>" a line, each offset from now.
  char offsets[96];
  char *at = offsets;
  for (const auto &[clock, name] : {std::pair{CLOCK_MONOTONIC, "monotonic "},
                                    std::pair{CLOCK_BOOTTIME, "boottime "}}) {
    timespec now;
    clock_gettime(clock, &now);
    at = std::strcpy(at, name) + std::strlen(name);
    at = write_decimal(at, seconds - now.tv_sec);
    at = std::strcpy(at, " 0\n") + 3;
  }
  // gVisor takes CLONE_NEWTIME, but has no offsets to write.
  const int file = open("/proc/self/timens_offsets", O_WRONLY | O_CLOEXEC);
  if (file < 0)
    give_up(note, "open(/proc/self/timens_offsets)", errno,
            errno == ENOENT ? kNoTimeNamespaces : nullptr);
  if (write(file, offsets, static_cast<size_t>(at - offsets)) < 0)
    give_up(note, "write(/proc/self/timens_offsets)");
  close(file);
  const int ns = open("/proc/self/ns/time_for_children", O_RDONLY | O_CLOEXEC);
  if (ns < 0 || setns(ns, CLONE_NEWTIME) < 0)
    give_up(note, "setns(time_for_children)");
  close(ns);
}
