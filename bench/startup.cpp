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

[[noreturn]] void fail(const std::string &what) {
  std::perror(what.c_str());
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
    else if (o.subjects.size() <= kLimited)
      fail(argv[at]); // the floor and the limited subject must be there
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
    const int above = fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (above < 0)
      fail("/dev/null");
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

// The start above, made by hand in a forked child.
void start_alike_in_child(const DevNull &null) {
  dup2(null.in, 0);
  dup2(null.out, 1);
  dup2(null.out, 2);
  close_range(3, ~0U, 0);
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    sigaction(sig, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

void expect_success(const std::string &path, int status) {
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s did not exit 0 (status %d)\n", path.c_str(),
                 status);
    std::exit(1);
  }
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
                              &spawn.attributes, argv, kNoEnvironment)) {
    errno = error;
    fail(path);
  }
  int status;
  rusage usage;
  if (wait4(pid, &status, 0, &usage) < 0)
    fail("wait4");
  const double elapsed = now_us() - start;
  expect_success(path, status);
  return {elapsed, usage.ru_minflt};
}

// System calls the subject makes after its execve.
int count_system_calls(const std::string &path, const DevNull &null) {
  const pid_t pid = fork();
  if (pid < 0)
    fail("fork");
  if (pid == 0) {
    start_alike_in_child(null);
    char *argv[] = {const_cast<char *>(path.c_str()), nullptr};
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0)
      execve(path.c_str(), argv, kNoEnvironment);
    _exit(127);
  }
  int status;
  waitpid(pid, &status, 0); // the stop that follows a successful execve
  if (!WIFSTOPPED(status))
    fail("ptrace " + path);
  ptrace(PTRACE_SETOPTIONS, pid, nullptr,
         PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  int stops = 0, signal = 0;
  for (;;) {
    ptrace(PTRACE_SYSCALL, pid, nullptr, signal);
    waitpid(pid, &status, 0);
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

long file_size(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) < 0)
    fail(path);
  return static_cast<long>(st.st_size);
}

// Minor page faults of one run with address-space randomization off. With
// it on, where the stack lands adds none, one or two from run to run; off,
// the count is the layout's own, the same every run once the file is in
// the page cache.
long count_minor_faults(const std::string &path, const Spawn &spawn) {
  const int persona = personality(0xffffffff);
  if (persona < 0 || personality(persona | ADDR_NO_RANDOMIZE) < 0)
    fail("personality(ADDR_NO_RANDOMIZE)");
  const Run run = time_one_run(path, spawn);
  personality(persona);
  return run.minor_faults;
}

// One subject's figures.
struct Figures {
  long bytes = 0;
  int syscalls = 0;
  long faults = 0;  // minor faults of a run, address-space randomization off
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
    std::printf("%-*s %10ld %9d %7ld %9.1f %8.3f\n", width,
                o.subjects[s].c_str(), f.bytes, f.syscalls, f.faults, f.us,
                f.ratio);
  }
}

// Prints one line and returns false when the figure is past its limit.
bool within(const Limit &limit, long value, const std::string &subject) {
  if (limit.max < 0 || value <= limit.max)
    return true;
  std::fprintf(stderr, "%s: %ld %s, over the limit of %ld\n", subject.c_str(),
               value, limit.figure, limit.max);
  return false;
}

// Checks every limit on the first SUBJECT, each past its limit named.
bool within_limits(const Options &o, const std::vector<Figures> &figures) {
  const Figures &limited = figures[kLimited];
  const std::string &name = o.subjects[kLimited];
  const long extra_faults = limited.faults - figures[kFloor].faults;
  const bool bytes = within(o.max_bytes, limited.bytes, name);
  const bool syscalls = within(o.max_syscalls, limited.syscalls, name);
  const bool faults = within(o.max_extra_faults, extra_faults, name);
  return bytes && syscalls && faults;
}

} // namespace

int main(int argc, char **argv) {
  const Options options = read_options(argc, argv);
  const std::vector<Figures> figures = measure(options);
  print_table(options, figures);
  return within_limits(options, figures) ? 0 : 1;
}
