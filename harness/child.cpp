#include "child.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/personality.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "descriptors.hpp"
#include "jail.hpp"

namespace {

// The CPU time the child may use from its last steps before the exec to the
// program's end: an interval timer, which outlives the exec. Natively a run
// is charged under 1 ms. gVisor charges the process for its exec and the
// work its kernel does for it, which grows with the host's load: 3 to 7 ms
// a run on average, and up to 60 ms with 25 runnable threads on 2 cores.
// Half a second holds for every honest run there, and still stops a program
// that spins long before a second of CPU.
constexpr suseconds_t kCpuBudgetUs = 500'000;

// A session of its own, as every launcher gives a program: no controlling
// terminal, or the situation's terminal as its controlling terminal, as a
// shell at a prompt has. Returns the call that failed, if one did.
const char *start_session(int terminal) {
  if (setsid() < 0)
    return "setsid";
  return terminal >= 0 && ioctl(terminal, TIOCSCTTY, 0) < 0 ? "ioctl(TIOCSCTTY)"
                                                            : nullptr;
}

// Whether a background job that writes to the terminal is stopped, as with
// `stty tostop` it must be: a job is made to write nothing, and watched.
bool background_writer_is_stopped(int terminal) {
  const pid_t job = fork();
  if (job == 0) {
    setpgid(0, 0);
    alarm(1); // where the write blocks instead
    (void)!write(terminal, "", 0);
    _exit(0);
  }
  siginfo_t info{};
  waitid(P_PID, job, &info, WEXITED | WSTOPPED);
  const bool stopped = info.si_code == CLD_STOPPED;
  kill(job, SIGKILL);
  waitid(P_PID, job, &info, WEXITED);
  return stopped;
}

// As a shell starts `dorvenquil &`: the child, leader of the terminal's
// session, puts a job of its own in a process group of its own, which is
// not the terminal's foreground group, and waits for it as a shell does.
// Returns only in the job; the shell leaves how the job ended in the note,
// and ends when it does (a stopped job is killed first).
void start_background_job(const ProgramStart &start) {
  ChildNote &note = *start.note;
  if (start.tostop && !background_writer_is_stopped(start.terminal))
    give_up(note.not_started,
            "a background job's write to a terminal with tostop went on", 0,
            NOT_ON_THIS_KERNEL("stop such a job"));
  const pid_t job = fork();
  if (job < 0)
    give_up(note.not_started, "fork");
  if (job == 0) {
    setpgid(0, 0);
    return;
  }
  // The shell holds no descriptor, so that the job's end is seen as theirs.
  place_descriptors({}, start.open_before_fork);
  siginfo_t ended{};
  waitid(P_PID, job, &ended, WEXITED | WSTOPPED);
  note.job_ended = ended;
  if (ended.si_code == CLD_STOPPED) {
    kill(job, SIGKILL);
    waitid(P_PID, job, &ended, WEXITED);
  }
  _exit(0);
}

// The resource limits every situation starts with, soft and hard alike:
// those of a login shell on Debian 12 and 13, but never a core file. The
// program can read none without a call the jail refuses, but for the
// stack's soft limit, which glibc's start-up reads. Where this process may
// not raise one so far, the situation is refused. The limits left out bound
// only what the jail refuses anyway (locked memory, processes, file locks,
// message queues, priorities, queued signals, real-time), or nothing (RSS):
// a container may not raise them, and gVisor cannot set most.
struct Limit {
  int resource;
  const char *setting; // the call, as a failure names it
  rlim_t value;
};
constexpr rlim_t kUnlimited = RLIM_INFINITY;
constexpr Limit kUsualLimits[] = {
    {RLIMIT_AS, "setrlimit(RLIMIT_AS)", kUnlimited},
    {RLIMIT_CORE, "setrlimit(RLIMIT_CORE)", 0},
    {RLIMIT_CPU, "setrlimit(RLIMIT_CPU)", kUnlimited},
    {RLIMIT_DATA, "setrlimit(RLIMIT_DATA)", kUnlimited},
    {RLIMIT_FSIZE, "setrlimit(RLIMIT_FSIZE)", kUnlimited},
    {RLIMIT_NOFILE, "setrlimit(RLIMIT_NOFILE)", 1024},
    {RLIMIT_STACK, "setrlimit(RLIMIT_STACK)", 8 << 20},
};

const char *const kLimitRefused =
    "A hard limit lower than the row's, given to whoever runs the tests "
    "(ulimit -H), is the usual cause";

// Sets what the program inherits of this process but its descriptors and
// signals: the usual limits and the situation's file size limit; the umask
// of a Debian login, 022; the plain Linux personality, with address-space
// randomization (where personality() is missing, as in gVisor, there is no
// other); and a budget of CPU time far past what the program needs, so that
// one that spins is killed (SIGPROF), as one that blocks is at the deadline.
void set_inherited(const ProgramStart &start, NotStarted &note) {
  for (const Limit &limit : kUsualLimits) {
    const rlim_t value = limit.resource == RLIMIT_FSIZE && start.file_size_limit
                             ? *start.file_size_limit
                             : limit.value;
    const rlimit both = {value, value};
    rlimit now;
    if (getrlimit(limit.resource, &now) == 0 && now.rlim_cur == value &&
        now.rlim_max == value)
      continue;
    if (setrlimit(limit.resource, &both) < 0)
      give_up(note, limit.setting, errno,
              errno == EPERM ? kLimitRefused : nullptr);
  }
  umask(022);
  const int persona = personality(0xffffffff);
  if (persona > 0 && personality(PER_LINUX) < 0)
    give_up(note, "personality(PER_LINUX)");
  const itimerval cpu_budget = {{0, 0}, {0, kCpuBudgetUs}};
  if (setitimer(ITIMER_PROF, &cpu_budget, nullptr) < 0)
    give_up(note, "setitimer(ITIMER_PROF)");
}

const char *const kEmptyRootRefused =
    "A container's security profile, or a host that forbids user "
    "namespaces, is the usual cause";

// Makes dir the root directory: with chroot where the process may, and
// otherwise in a user namespace of the child's own, in which it may.
void enter_empty_root(const char *dir, NotStarted &note) {
  if (chroot(dir) == 0)
    return;
  if (errno != EPERM)
    give_up(note, "chroot");
  if (unshare(CLONE_NEWUSER) < 0)
    give_up(note, "chroot: Operation not permitted; unshare(CLONE_NEWUSER)",
            errno, kEmptyRootRefused);
  if (chroot(dir) < 0)
    give_up(note,
            "chroot: Operation not permitted; chroot in a new user "
            "namespace",
            errno, kEmptyRootRefused);
}

// Writes a number in decimal at `at`, and returns where it ends.
char *write_decimal(char *at, long long value) {
  char digits[24];
  int n = 0;
  const bool negative = value < 0;
  unsigned long long left = negative ? -static_cast<unsigned long long>(value)
                                     : static_cast<unsigned long long>(value);
  do
    digits[n++] = static_cast<char>('0' + left % 10);
  while (left /= 10);
  if (negative)
    *at++ = '-';
  while (n)
    *at++ = digits[--n];
  return at;
}

const char *const kNoTimeNamespaces =
    NOT_ON_THIS_KERNEL("have time namespaces (Linux 5.6 brought them)");

// Moves the monotonic and boot clocks, for this process and what it execs,
// to read `seconds` since boot: a time namespace of its own, entered at
// once. Where the process may not make one, it does so in a user namespace
// of its own, in which it may.
void start_moments_after_boot(int seconds, NotStarted &note) {
  if (unshare(CLONE_NEWTIME) < 0 &&
      (errno != EPERM || unshare(CLONE_NEWUSER | CLONE_NEWTIME) < 0))
    give_up(note, "unshare(CLONE_NEWTIME)", errno,
            errno == EINVAL ? kNoTimeNamespaces : kEmptyRootRefused);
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

} // namespace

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
    const int source = placements[i].source;
    lifted[i] = source < 0 ? -1 : fcntl(source, F_DUPFD_CLOEXEC, above);
    if (source >= 0 && lifted[i] < 0)
      return "fcntl(F_DUPFD_CLOEXEC)";
  }
  for (size_t i = 0; i < placements.size(); ++i) {
    const Placement &p = placements[i];
    if (lifted[i] < 0)
      close(p.target);
    else if (dup3(lifted[i], p.target, p.closed_at_exec ? O_CLOEXEC : 0) < 0)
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

void become_program(const ProgramStart &start) {
  NotStarted &not_started = start.note->not_started;
  reset_signals(start.ignored);
  if (const char *failed = start_session(start.terminal))
    give_up(not_started, failed);
  if (start.background)
    start_background_job(start);
  const pid_t program = getpid();
  start.note->program = program;
  for (char *room : start.pid_rooms)
    *write_decimal(room, program) = '\0';
  set_inherited(start, not_started);
  if (const char *failed =
          place_descriptors(start.descriptors, start.open_before_fork))
    give_up(not_started, failed);
  if (start.empty_root)
    enter_empty_root(start.empty_root, not_started);
  if (start.seconds_since_boot)
    start_moments_after_boot(*start.seconds_since_boot, not_started);
  if (chdir(start.cwd) < 0)
    give_up(not_started, "chdir");
  // A set-ID start needs privileges that no_new_privs would drop.
  if (const char *failed = put_under_filter(*start.filter, start.listening,
                                            start.keep_privileges))
    give_up(not_started, failed);
  execve(start.exe, start.argv, start.envp);
  give_up(not_started, "execve");
}
