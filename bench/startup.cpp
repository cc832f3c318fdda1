// Measures what starting each subject costs: its size, the memory its
// segments ask for, the system calls it makes after execve, its minor page
// faults, and the time to spawn it, let it print to /dev/null, and reap
// it. bench/README.md tells the method.
//
//   startup [--max-bytes=N] [--max-memory=N] [--max-syscalls=N]
//           [--max-extra-faults=N] RUNS BLOCKS FLOOR SUBJECT...
//
// FLOOR is what the ratios and extra faults are taken against. The limits
// apply to the first SUBJECT: past any, the table is still printed, then a
// line for each figure past its limit names the figure and the limit, and
// the exit status is 1. Times are never limited: they move with the
// machine, the counts do not.
//
// Where the machine refuses a call that a count needs, as a container's
// security profile refuses personality() and some sandboxes ptrace(), that
// count is shown as "-" and its limit is not checked; the others still are.
// One line names the refusal (refusals.hpp): the call, its error and the
// usual cause; and says "limit not checked" where the count has one. A run
// that limits only other counts leaves it out. A usage error ends the run
// with status 2; every other failure names its call and error, and ends it
// with status 1.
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
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "attempt.hpp"
#include "child.hpp"
#include "elf.hpp"
#include "refusals.hpp"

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
  Limit max_memory{"--max-memory", "bytes of memory for its segments"};
  Limit max_syscalls{"--max-syscalls", "system calls after execve"};
  Limit max_extra_faults{"--max-extra-faults",
                         "minor faults a run more than the floor's"};
  int runs = 0;
  int blocks = 0;
  std::vector<std::string> subjects; // FLOOR first

  std::vector<Limit *> limits() {
    return {&max_bytes, &max_memory, &max_syscalls, &max_extra_faults};
  }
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

// Whether arg sets one of the limits.
bool parse_any_limit(const char *arg, Options &o) {
  for (Limit *limit : o.limits())
    if (parse_limit(arg, *limit))
      return true;
  return false;
}

Options read_options(int argc, char **argv) {
  Options o;
  int at = 1;
  while (at < argc && parse_any_limit(argv[at], o))
    ++at;
  if (argc - at < 4) {
    std::fprintf(stderr, "usage: startup [--max-bytes=N] [--max-memory=N] "
                         "[--max-syscalls=N] [--max-extra-faults=N] "
                         "RUNS BLOCKS FLOOR SUBJECT...\n");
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
// file name alone (so that no count depends on the directory it is in), no
// environment, /dev/null on fd 0, 1 and 2 and nothing else open, default
// signal dispositions and an empty signal mask.

char *kNoEnvironment[] = {nullptr};

// The argv of a subject: its file name alone.
struct Argv {
  std::string name;
  char *argv[2];
  explicit Argv(const std::string &path)
      : name(path.substr(path.rfind('/') + 1)), argv{name.data(), nullptr} {}
  Argv(const Argv &) = delete;
  Argv &operator=(const Argv &) = delete;
};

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
  ~Spawn() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  Spawn(const Spawn &) = delete;
  Spawn &operator=(const Spawn &) = delete;
};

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
  const Argv argv(path);
  const double start = now_us();
  pid_t pid;
  if (int error = posix_spawn(&pid, path.c_str(), &spawn.actions,
                              &spawn.attributes, argv.argv, kNoEnvironment))
    fail("posix_spawn(" + path + ")", error);
  int status;
  rusage usage;
  if (wait4(pid, &status, 0, &usage) < 0)
    fail("wait4");
  const double elapsed = now_us() - start;
  expect_success(path, status);
  return {elapsed, usage.ru_minflt};
}

// A count, or the refusal that kept it from being measured here.
struct Count {
  long value = 0;
  std::string refused = {};
};

// A count that the machine's refusal of `word` keeps from being measured;
// none where it allows it.
std::optional<Count> refused(const char *word) {
  if (why_refused(word).empty())
    return std::nullopt;
  return Count{0, refused_of({word})};
}

// Starts the subject traced, stopped just after its execve, and returns its
// pid.
pid_t start_traced(const std::string &path, const DevNull &null) {
  const Argv argv(path);
  const Shared<NotStarted> note;
  const std::vector<int> open_before_fork = list_open_descriptors();
  const pid_t pid = fork();
  if (pid < 0)
    fail("fork");
  if (pid == 0) {
    reset_signals();
    const Placement stdio[] = {{0, null.in}, {1, null.out}, {2, null.out}};
    if (const char *failed = place_descriptors(stdio, open_before_fork))
      give_up(*note, failed);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) < 0)
      give_up(*note, "ptrace(PTRACE_TRACEME)");
    execve(path.c_str(), argv.argv, kNoEnvironment);
    give_up(*note, "execve");
  }
  int status;
  // The stop that follows a successful execve, or the end of a child that
  // failed before it.
  if (waitpid(pid, &status, 0) < 0)
    fail("waitpid");
  if (note->call)
    fail(std::string(note->call) + " (" + path + ")", note->error);
  if (!WIFSTOPPED(status))
    expect_success(path, status);
  return pid;
}

// Lets the traced subject run to its end, and returns how many system
// calls it made: each stops on entry and on exit, but exit_group never
// returns.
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
  return (stops + 1) / 2;
}

// System calls the subject makes after its execve, counted with ptrace.
Count count_system_calls(const std::string &path, const DevNull &null) {
  if (std::optional<Count> not_measured = refused("ptrace"))
    return *not_measured;
  return {count_calls_to_end(start_traced(path, null), path)};
}

// Minor page faults of one run with address-space randomization off. With
// it on, where the stack lands adds none, one or two from run to run; off,
// the count is the layout's own, the same every run once the file is in
// the page cache. No count with it on stands in for that one.
Count count_minor_faults(const std::string &path, const Spawn &spawn) {
  if (std::optional<Count> not_measured = refused("personality"))
    return *not_measured;
  const int persona = personality(0xffffffff);
  if (persona < 0 || personality(persona | ADDR_NO_RANDOMIZE) < 0)
    fail("personality");
  const Run run = time_one_run(path, spawn);
  if (personality(persona) < 0)
    fail("personality");
  return {run.minor_faults};
}

// The file's size, and the memory its segments ask for (0 where it is not
// an x86-64 ELF file).
std::pair<long, long> size_and_memory(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  if (!in.good() && !in.eof())
    fail("read(" + path + ")");
  return {static_cast<long>(bytes.size()),
          static_cast<long>(loaded_memory(program_headers(bytes)))};
}

// One subject's figures.
struct Figures {
  long bytes = 0;
  long memory = 0;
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
    std::tie(figures[s].bytes, figures[s].memory) =
        size_and_memory(o.subjects[s]);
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
  std::printf("%-*s %10s %10s %9s %7s %9s %8s\n", width, "subject", "bytes",
              "memory", "syscalls", "faults", "us/run", "x floor");
  for (size_t s = 0; s < figures.size(); ++s) {
    const Figures &f = figures[s];
    std::printf("%-*s %10ld %10ld %9s %7s %9.1f %8.3f\n", width,
                o.subjects[s].c_str(), f.bytes, f.memory,
                shown(f.syscalls).c_str(), shown(f.faults).c_str(), f.us,
                f.ratio);
  }
}

// One line on a count that could not be measured here: the refusal, and
// whether its limit went unchecked. A run that limits other counts only is
// about those, and is told nothing.
void say_not_measured(const char *count_name, const Count &count,
                      const Limit &limit, bool any_limit) {
  if (count.refused.empty() || (any_limit && limit.max < 0))
    return;
  std::printf("%s not measured%s, as %s.\n", count_name,
              limit.max < 0 ? "" : " (limit not checked)",
              count.refused.c_str());
}

// Prints one line and returns false when the figure is past its limit.
bool within(const Limit &limit, const Count &count,
            const std::string &subject) {
  if (!count.refused.empty() || limit.max < 0 || count.value <= limit.max)
    return true;
  std::fprintf(stderr, "%s: %ld %s, over the limit of %ld\n", subject.c_str(),
               count.value, limit.figure, limit.max);
  return false;
}

// Checks every limit on the first SUBJECT whose figure was measured, each
// past its limit named.
bool within_limits(const Options &o, const std::vector<Figures> &figures) {
  const Figures &limited = figures[kLimited];
  const std::string &name = o.subjects[kLimited];
  // The floor's faults were measured alike: refused for one, for all.
  Count extra_faults = limited.faults;
  extra_faults.value -= figures[kFloor].faults.value;
  const bool held[] = {
      within(o.max_bytes, {limited.bytes}, name),
      within(o.max_memory, {limited.memory}, name),
      within(o.max_syscalls, limited.syscalls, name),
      within(o.max_extra_faults, extra_faults, name),
  };
  return std::all_of(std::begin(held), std::end(held),
                     [](bool h) { return h; });
}

} // namespace

int main(int argc, char **argv) {
  // posix_spawn() cannot give a subject glibc's two signals (32 and 33) at
  // their default where the driver has them ignored, as when make runs it:
  // the driver takes every default itself, and its subjects inherit them.
  reset_signals();
  Options o = read_options(argc, argv);
  const std::vector<Figures> figures = measure(o);
  print_table(o, figures);
  // A refusal holds for every subject alike; the limited one's is told.
  const Figures &limited = figures[kLimited];
  const std::vector<Limit *> limits = o.limits();
  const bool any_limit = std::any_of(limits.begin(), limits.end(),
                                     [](auto *l) { return l->max >= 0; });
  say_not_measured("system calls", limited.syscalls, o.max_syscalls, any_limit);
  say_not_measured("minor faults", limited.faults, o.max_extra_faults,
                   any_limit);
  return within_limits(o, figures) ? 0 : 1;
}
