// Measures what starting each subject costs: size, system calls after execve,
// minor page faults, and the time to spawn it, let it print to /dev/null, and
// reap it. bench/README.md tells the method.
//
//   startup [--max-bytes=N] [--max-syscalls=N] [--max-extra-faults=N]
//           RUNS BLOCKS FLOOR SUBJECT...
//
// FLOOR is what the ratios and extra faults are taken against. The limits
// apply to the first SUBJECT: past any, the table is still printed, then one
// line names the figure and its limit, and the exit status is 1. Times are
// never limited: they move with the machine, the counts do not.
//
// Where a call that a count needs is refused, as a container's security
// profile refuses personality() and some sandboxes ptrace(), that count is
// shown as "-" and its limit is not checked; the others still are. One line
// names the call, its error and the usual cause, and says "limit not
// checked" where the count has one; a run that limits only other counts
// leaves it out. Every other failure names its call and error, and ends the
// run with status 1.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/personality.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

// Where FLOOR and the first SUBJECT stand among the subjects.
constexpr size_t kFloor = 0;
constexpr size_t kLimited = 1;

// Ends the run: `call` failed with `error`.
[[noreturn]] void fail(const std::string &call, int error = errno) {
  std::fprintf(stderr, "startup: %s: %s\n", call.c_str(), std::strerror(error));
  std::exit(1);
}

double median(std::vector<double> values) {
  auto middle = values.begin() + values.size() / 2;
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

double now_us() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// ---- Options ---------------------------------------------------------------

// A figure that must not pass its limit; -1: no limit.
struct Limit {
  const char *option;
  const char *figure;
  long max = -1;
};

struct Options {
  Limit max_bytes{"--max-bytes", "bytes"};
  Limit max_syscalls{"--max-syscalls", "system calls after execve"};
  Limit max_extra_faults{"--max-extra-faults",
                         "minor faults a run more than the floor's"};
  int runs = 0;
  int blocks = 0;
  std::vector<std::string> subjects; // FLOOR first
};

bool parse_limit(const char *arg, Limit &limit) {
  const size_t n = std::strlen(limit.option);
  if (std::strncmp(arg, limit.option, n) != 0 || arg[n] != '=')
    return false;
  char *end;
  errno = 0;
  limit.max = std::strtol(arg + n + 1, &end, 10);
  if (errno || end == arg + n + 1 || *end || limit.max < 0) {
    std::fprintf(stderr, "startup: %s wants a count, not '%s'\n", limit.option,
                 arg + n + 1);
    std::exit(2);
  }
  return true;
}

Options read_options(int argc, char **argv) {
  Options o;
  int at = 1;
  while (at < argc && (parse_limit(argv[at], o.max_bytes) ||
                       parse_limit(argv[at], o.max_syscalls) ||
                       parse_limit(argv[at], o.max_extra_faults)))
    ++at;
  if (argc - at < 4) {
    std::fprintf(stderr,
                 "usage: startup [--max-bytes=N] [--max-syscalls=N] "
                 "[--max-extra-faults=N] RUNS BLOCKS FLOOR SUBJECT...\n");
    std::exit(2);
  }
  o.runs = std::atoi(argv[at++]);
  o.blocks = std::atoi(argv[at++]);
  if (o.runs < 1 || o.blocks < 1) {
    std::fprintf(stderr, "startup: RUNS and BLOCKS must be positive\n");
    std::exit(2);
  }
  for (; at < argc; ++at) {
    if (access(argv[at], X_OK) == 0)
      o.subjects.emplace_back(argv[at]);
    else if (o.subjects.size() <= kLimited) // these two must be there
      fail("access(" + std::string(argv[at]) + ", X_OK)");
    else
      std::fprintf(stderr, "skipping %s: not executable here\n", argv[at]);
  }
  return o;
}

// ---- Starting a subject ----------------------------------------------------
//
// Every subject starts alike, whatever the driver was started with: argv its
// path alone, no environment, /dev/null on fd 0, 1 and 2 and nothing else
// open, default signal dispositions and an empty signal mask.

char *kNoEnvironment[] = {nullptr};

// /dev/null, opened once above fd 2, so that placing it on 0, 1 or 2 never
// lands on itself and keeps close-on-exec.
struct DevNull {
  int in = open_above_2(O_RDONLY);
  int out = open_above_2(O_WRONLY);

  static int open_above_2(int flags) {
    const int fd = open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0)
      fail("open(/dev/null)");
    const int above = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (above < 0)
      fail("fcntl(F_DUPFD_CLOEXEC)");
    close(fd);
    return above;
  }
};

// The start above, as posix_spawn makes it.
struct Spawn {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;

  explicit Spawn(const DevNull &null) {
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, null.in, 0);
    posix_spawn_file_actions_adddup2(&actions, null.out, 1);
    posix_spawn_file_actions_adddup2(&actions, null.out, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
};

// The start above, made by hand in a forked child. Every descriptor above 2
// is closed at exec, so that the child may report on one till then.
void start_alike_in_child(const DevNull &null) {
  dup2(null.in, 0);
  dup2(null.out, 1);
  dup2(null.out, 2);
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    sigaction(sig, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

void expect_success(const std::string &path, int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return;
  if (WIFSIGNALED(status))
    std::fprintf(stderr, "startup: %s was killed by SIG%s\n", path.c_str(),
                 sigabbrev_np(WTERMSIG(status)));
  else
    std::fprintf(stderr, "startup: %s exited %d, not 0\n", path.c_str(),
                 WEXITSTATUS(status));
  std::exit(1);
}

// ---- Measuring -------------------------------------------------------------

struct Run {
  double us;         // from spawn to reap
  long minor_faults; // the child's own
};

// One spawn, run and reap.
Run time_one_run(const std::string &path, const Spawn &spawn) {
  char *argv[] = {const_cast<char *>(path.c_str()), nullptr};
  const double start = now_us();
  pid_t pid;
  if (int error = posix_spawn(&pid, path.c_str(), &spawn.actions,
                              &spawn.attributes, argv, kNoEnvironment))
    fail("posix_spawn(" + path + ")", error);
  int status;
  rusage usage;
  if (wait4(pid, &status, 0, &usage) < 0)
    fail("wait4");
  const double elapsed = now_us() - start;
  expect_success(path, status);
  return {elapsed, usage.ru_minflt};
}

// A count, or the call that was refused here and kept it from being
// measured.
struct Count {
  long value = 0;
  std::string refused; // "call: error"; empty when measured
};

Count refused(const char *call, int error = errno) {
  return {0, std::string(call) + ": " + std::strerror(error)};
}

// What a child that cannot become the subject sends back: the call that
// failed, and its error.
struct ChildFailure {
  char call[24];
  int error;
};

// In a forked child: asks to be traced and becomes the subject, or sends
// the call that failed back on `report`, and ends.
[[noreturn]] void become_traced_subject(const std::string &path,
                                        const DevNull &null, int report) {
  start_alike_in_child(null);
  char *argv[] = {const_cast<char *>(path.c_str()), nullptr};
  ChildFailure failure = {"ptrace(PTRACE_TRACEME)", 0};
  if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0) {
    execve(path.c_str(), argv, kNoEnvironment);
    failure = {"execve", 0};
  }
  failure.error = errno;
  (void)!write(report, &failure, sizeof failure);
  _exit(127);
}

// Starts the subject traced, stopped just after its execve, and returns its
// pid. Where tracing is refused, returns -1 and says why in `refusal`.
pid_t start_traced(const std::string &path, const DevNull &null,
                   Count &refusal) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) < 0)
    fail("pipe2");
  const pid_t pid = fork();
  if (pid < 0)
    fail("fork");
  if (pid == 0)
    become_traced_subject(path, null, report[1]);
  close(report[1]);
  int status;
  // The stop that follows a successful execve, or the end of a child that
  // failed before it.
  if (waitpid(pid, &status, 0) < 0)
    fail("waitpid");
  ChildFailure failure;
  const bool failed = read(report[0], &failure, sizeof failure) ==
                      static_cast<ssize_t>(sizeof failure);
  close(report[0]);
  if (failed && std::strcmp(failure.call, "execve") == 0)
    fail("execve(" + path + ")", failure.error);
  if (failed) {
    refusal = refused(failure.call, failure.error);
    return -1;
  }
  if (!WIFSTOPPED(status))
    expect_success(path, status);
  return pid;
}

// Lets the traced subject run to its end, and returns how many system calls
// it made.
long count_calls_to_end(pid_t pid, const std::string &path) {
  if (ptrace(PTRACE_SETOPTIONS, pid, nullptr,
             PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) < 0)
    fail("ptrace(PTRACE_SETOPTIONS)");
  int stops = 0, signal = 0, status;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, signal) < 0)
      fail("ptrace(PTRACE_SYSCALL)");
    if (waitpid(pid, &status, 0) < 0)
      fail("waitpid");
    if (WIFEXITED(status) || WIFSIGNALED(status))
      break;
    signal = 0;
    if (WSTOPSIG(status) == (SIGTRAP | 0x80))
      ++stops;
    else
      signal = WSTOPSIG(status);
  }
  expect_success(path, status);
  // Each call stops on entry and on exit, but exit_group never returns.
  return (stops + 1) / 2;
}

// System calls the subject makes after its execve, counted with ptrace.
Count count_system_calls(const std::string &path, const DevNull &null) {
  Count refusal;
  const pid_t pid = start_traced(path, null, refusal);
  if (pid < 0)
    return refusal;
  return {count_calls_to_end(pid, path), ""};
}

long file_size(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) < 0)
    fail("stat(" + path + ")");
  return static_cast<long>(st.st_size);
}

// Minor page faults of one run with address-space randomization off. With
// it on, where the stack lands adds none, one or two from run to run; off,
// the count is the layout's own, the same every run once the file is in
// the page cache. No count with it on stands in for that one.
Count count_minor_faults(const std::string &path, const Spawn &spawn) {
  const int persona = personality(0xffffffff);
  if (persona < 0)
    return refused("personality(0xffffffff)");
  if (personality(persona | ADDR_NO_RANDOMIZE) < 0)
    return refused("personality(ADDR_NO_RANDOMIZE)");
  const Run run = time_one_run(path, spawn);
  if (personality(persona) < 0)
    fail("personality");
  return {run.minor_faults, ""};
}

// One subject's figures.
struct Figures {
  long bytes = 0;
  Count syscalls;
  Count faults;     // minor faults of a run, address-space randomization off
  double us = 0;    // time per run, the median over blocks of their medians
  double ratio = 0; // to the floor's time, the median over blocks
};

// Times the subjects in turns, run by run, in a fresh random order each
// round, so that a change in machine speed hits all of them alike and none
// always follows the same neighbour.
void time_in_turns(const Options &o, const Spawn &spawn,
                   std::vector<Figures> &figures) {
  const size_t n = o.subjects.size();
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::mt19937 shuffler(1); // a fixed seed: every run of the bench alike
  std::vector<std::vector<double>> block_us(n), block_ratio(n);
  for (const std::string &subject : o.subjects)
    time_one_run(subject, spawn); // warm the page cache
  for (int b = 0; b < o.blocks; ++b) {
    std::vector<std::vector<double>> us(n);
    for (int r = 0; r < o.runs; ++r) {
      std::shuffle(order.begin(), order.end(), shuffler);
      for (size_t s : order)
        us[s].push_back(time_one_run(o.subjects[s], spawn).us);
    }
    const double floor_us = median(us[kFloor]);
    for (size_t s = 0; s < n; ++s) {
      const double subject_us = median(us[s]);
      block_us[s].push_back(subject_us);
      block_ratio[s].push_back(subject_us / floor_us);
    }
  }
  for (size_t s = 0; s < n; ++s) {
    figures[s].us = median(block_us[s]);
    figures[s].ratio = median(block_ratio[s]);
  }
}

std::vector<Figures> measure(const Options &o) {
  const DevNull null;
  const Spawn spawn(null);
  std::vector<Figures> figures(o.subjects.size());
  time_in_turns(o, spawn, figures);
  for (size_t s = 0; s < figures.size(); ++s) {
    figures[s].bytes = file_size(o.subjects[s]);
    figures[s].syscalls = count_system_calls(o.subjects[s], null);
    figures[s].faults = count_minor_faults(o.subjects[s], spawn);
  }
  return figures;
}

// ---- Reporting -------------------------------------------------------------

// A count as the table shows it: "-" where it was not measured.
std::string shown(const Count &count) {
  return count.refused.empty() ? std::to_string(count.value) : "-";
}

void print_table(const Options &o, const std::vector<Figures> &figures) {
  std::printf("%d blocks of %d interleaved runs each; times are medians over "
              "blocks, faults of a run without address-space randomization\n",
              o.blocks, o.runs);
  int width = 7;
  for (const std::string &subject : o.subjects)
    width = std::max(width, static_cast<int>(subject.size()));
  std::printf("%-*s %10s %9s %7s %9s %8s\n", width, "subject", "bytes",
              "syscalls", "faults", "us/run", "x floor");
  for (size_t s = 0; s < figures.size(); ++s) {
    const Figures &f = figures[s];
    std::printf("%-*s %10ld %9s %7s %9.1f %8.3f\n", width,
                o.subjects[s].c_str(), f.bytes, shown(f.syscalls).c_str(),
                shown(f.faults).c_str(), f.us, f.ratio);
  }
}

// One line on a count that could not be measured here: the refused call,
// its error and the usual cause, and whether its limit went unchecked. A
// run that limits other counts only is about those, and is told nothing.
void say_not_measured(const char *count_name, const Count &count,
                      const Limit &limit, bool any_limit,
                      const char *usual_cause) {
  if (count.refused.empty() || (any_limit && limit.max < 0))
    return;
  std::printf("%s not measured%s: %s. %s.\n", count_name,
              limit.max < 0 ? "" : " (limit not checked)",
              count.refused.c_str(), usual_cause);
}

// Prints one line and returns false when the figure is past its limit.
bool within(const Limit &limit, long value, const std::string &subject) {
  if (limit.max < 0 || value <= limit.max)
    return true;
  std::fprintf(stderr, "%s: %ld %s, over the limit of %ld\n", subject.c_str(),
               value, limit.figure, limit.max);
  return false;
}

// Checks every limit on the first SUBJECT whose figure was measured, each
// past its limit named.
bool within_limits(const Options &o, const std::vector<Figures> &figures) {
  const Figures &limited = figures[kLimited];
  const std::string &name = o.subjects[kLimited];
  bool held = within(o.max_bytes, limited.bytes, name);
  if (limited.syscalls.refused.empty())
    held = within(o.max_syscalls, limited.syscalls.value, name) && held;
  // The floor's faults were measured alike: refused for one, for all.
  if (limited.faults.refused.empty())
    held = within(o.max_extra_faults,
                  limited.faults.value - figures[kFloor].faults.value, name) &&
           held;
  return held;
}

} // namespace

int main(int argc, char **argv) {
  const Options o = read_options(argc, argv);
  const std::vector<Figures> figures = measure(o);
  print_table(o, figures);
  // A refusal holds for every subject alike; the limited one's is told.
  const Figures &limited = figures[kLimited];
  const bool any_limit = o.max_bytes.max >= 0 || o.max_syscalls.max >= 0 ||
                         o.max_extra_faults.max >= 0;
  say_not_measured("system calls", limited.syscalls, o.max_syscalls, any_limit,
                   "A container's security profile, or Yama's ptrace_scope, "
                   "is the usual cause");
  say_not_measured("minor faults", limited.faults, o.max_extra_faults,
                   any_limit,
                   "A container's security profile is the usual cause");
  return within_limits(o, figures) ? 0 : 1;
}
