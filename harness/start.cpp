// Starts the executable in a situation, in phases, each in a section below:
// making the situation, once the machine is known to allow what it needs
// (its working directory, executable, terminal and streams each come from
// a file of their own); then, the child forked (child.cpp), watching the
// program to its end; and what came of it.
#include "start.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <tuple>

#include "child.hpp"
#include "descriptors.hpp"
#include "installed.hpp"
#include "jail.hpp"
#include "streams.hpp"
#include "terminals.hpp"
#include "waits.hpp"
#include "working_directory.hpp"

namespace {

namespace fs = std::filesystem;

// Long enough for any machine, short enough that a program that blocks
// fails its row instead of hanging the suite.
constexpr std::chrono::seconds kPatience{5};

const std::string kHung =
    "still running after " + std::to_string(kPatience.count()) + " s";

// The CPU time the program may use, its last steps before the exec
// included: watched from outside, for a timer of the harness's would
// outlive the exec, and no launcher hands a program one. gVisor charges the
// process for its exec and the work its kernel does for it, which grows
// with the host's load; half a second holds for every honest run there, on
// a busy host too, and still stops a program that spins long before a
// second of CPU.
constexpr std::chrono::milliseconds kCpuBudget{500};

// ---- Making the situation --------------------------------------------------

// A fresh directory, removed with all it holds. It is made in the build
// tree, not under TMPDIR: the program, and the script if anything runs it,
// must be able to run from it, and TMPDIR may be mounted noexec.
struct Scratch {
  fs::path dir;
  Scratch() {
    std::string name = fs::path(DORVENQUIL_SCRATCH) / "dorvenquil-XXXXXX";
    if (!mkdtemp(name.data()))
      throw std::system_error(errno, std::generic_category(), "mkdtemp");
    dir = name;
  }
  Scratch(Scratch &&other) noexcept : dir(std::exchange(other.dir, {})) {}
  ~Scratch() {
    std::error_code ignored;
    if (!dir.empty())
      fs::remove_all(dir, ignored);
  }
};

// The strings as the null-terminated array that execve takes.
std::vector<char *> c_array(const std::vector<std::string> &strings) {
  std::vector<char *> array;
  for (const std::string &s : strings)
    array.push_back(const_cast<char *>(s.c_str()));
  array.push_back(nullptr);
  return array;
}

// All the child is started with, made before fork so that the child, a copy
// of a threaded process, need only make system calls.
struct Made {
  Scratch scratch;
  fs::path cwd;    // the program's working directory
  fs::path marker; // written by the script if it ever runs
  std::string exe; // the path the child execs, as it sees the file system
  Pty pty;         // both closed where the situation has no terminal
  Streams streams;
  std::vector<char *> argv;
  std::optional<Environment> env;
  std::string hostname;
  // The two ends of the way the jail's listener takes from child to parent.
  // The parent's end also hangs up once the child has exec'd.
  Fd handover;
  Fd handover_in_child;
  std::vector<Placement> descriptors; // as the program gets them
  Shared<ChildNote> note;
};

Made make_situation(const Situation &s, const std::string &executable,
                    Clock::time_point deadline) {
  Made m;
  m.cwd =
      s.cwd == WorkingDirectory::Root ? fs::path("/") : m.scratch.dir / "cwd";
  m.marker = m.scratch.dir / "script-ran";
  make_working_directory(s, m.cwd, m.marker);
  m.exe = install_executable(s, executable, m.scratch.dir, m.cwd);
  if (has_terminal(s))
    m.pty = make_terminal(s.terminal);
  m.streams = make_streams(s, m.pty, m.scratch.dir, m.cwd, deadline);
  m.argv = c_array(s.argv);
  if (in_a_container(s.started_as) == s.hostname.empty())
    throw std::invalid_argument("a container, and it alone, has a host name");
  m.hostname = s.hostname;
  m.env.emplace(s.env, KnownBeforeFork{m.cwd, m.streams.out.fd.get(),
                                       m.pty.master.get(),
                                       m.streams.connection.client_port});
  std::tie(m.handover, m.handover_in_child) = make_socket_pair(SOCK_SEQPACKET);
  for (const auto &[target, fd] : {std::pair{0, m.streams.in.fd.get()},
                                   {1, m.streams.out.fd.get()},
                                   {2, m.streams.err.fd.get()}})
    if (fd >= 0)
      m.descriptors.push_back({target, fd});
  for (const auto &[target, fd] : m.streams.beyond)
    m.descriptors.push_back({target, fd.get()});
  m.descriptors.push_back({kListenerHandover, m.handover_in_child.get(), true});
  return m;
}

// ---- Watching the program --------------------------------------------------

// The jail's listener, once the child has handed it over; closed where the
// jail does not listen, once the child has exec'd or ended.
Fd take_listener(Made &m, Clock::time_point deadline) {
  m.handover_in_child = Fd(); // so that the child's exec is seen
  if (!ready_by(m.handover.get(), deadline))
    return Fd();
  return Fd(receive_listener(m.handover.get()));
}

// Interrupts the program as the situation says.
void interrupt(const Situation &s, const Made &m, Clock::time_point deadline) {
  if (m.note->program <= 0) // it never became the program
    return;
  if (s.interrupt == Interrupt::Sigterm)
    or_throw(kill(m.note->program, SIGTERM), "kill");
  if (s.interrupt == Interrupt::CtrlC)
    type_ctrl_c(m.pty, deadline);
}

// How a run reads that the kernel ended at a call off the list, where the
// jail cannot listen.
std::string stopped_unnamed() {
  return "stopped by the jail at a call off its list, killed by SIGSYS; "
         "this machine cannot name the call: " +
         why_refused("listener");
}

// How a process ended, or was stopped, as waitid() tells it.
std::string describe(const siginfo_t &info) {
  const auto signal = [&] {
    return std::string("SIG") + sigabbrev_np(info.si_status);
  };
  switch (info.si_code) {
  case CLD_EXITED:
    return "exited " + std::to_string(info.si_status);
  case CLD_KILLED:
  case CLD_DUMPED:
    return "killed by " + signal();
  case CLD_STOPPED:
    return "stopped by " + signal();
  default:
    return "si_code " + std::to_string(info.si_code);
  }
}

// Waits for the child to end, and reaps it.
void reap(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, pid, &info, WEXITED) < 0)
    or_throw(errno == EINTR ? 0 : -1, "waitid");
}

// A descriptor that becomes readable once the process has ended, where
// pidfd_open() is there (Linux 5.3); otherwise closed.
Fd watch_for_end(pid_t pid) {
  return Fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
}

// How often the watch looks at the program's CPU time, and for its end
// where that cannot be watched for.
constexpr int kLookEveryMs = 20;

// The CPU time a process has used, user and system, from /proc/PID/stat
// (in clock ticks, fields 14 and 15); zero where it cannot be read, as
// once it has gone.
std::chrono::milliseconds cpu_time(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t comm_end = stat.rfind(')');
  if (comm_end == std::string::npos)
    return {};
  std::istringstream fields(stat.substr(comm_end + 2));
  std::string field;
  for (int i = 3; i < 14 && fields >> field; ++i) {
  }
  long user = 0, system = 0;
  fields >> user >> system;
  return std::chrono::milliseconds((user + system) * 1000 /
                                   sysconf(_SC_CLK_TCK));
}

// Runs the child to its end, answering the jail's listener, if it has one,
// and interrupting the program as the situation says once it has made its
// write. At the deadline, once the jail has stopped it, or once it has
// spent its CPU budget, it is killed. It sleeps until the listener, the
// child's end, the deadline or its next look at the CPU time wakes it.
// Returns how the program ended: as the child ended where the child is the
// program, as the launcher saw it where a launcher started it.
std::string watch(const Situation &s, const Made &m, pid_t child,
                  bool through_a_launcher, Fd listener, Jail &jail,
                  Clock::time_point deadline) {
  const bool listening = listener.get() >= 0;
  const Fd child_end = watch_for_end(child);
  bool interrupted = s.interrupt == Interrupt::None;
  std::string stopped;
  for (;;) {
    siginfo_t info{};
    while (waitid(P_PID, child, &info, WEXITED | WNOHANG) < 0)
      or_throw(errno == EINTR ? 0 : -1, "waitid");
    if (info.si_pid == child) {
      const std::string ended =
          describe(through_a_launcher ? m.note->program_ended : info);
      return !listening && ended == "killed by SIGSYS" ? stopped_unnamed()
                                                       : ended;
    }
    if (!stopped.empty() || Clock::now() >= deadline) {
      if (m.note->program > 0)
        kill(m.note->program, SIGKILL);
      kill(child, SIGKILL);
      reap(child);
      return !stopped.empty() ? stopped : kHung;
    }
    if (!interrupted && (!listening || jail.listened().writes > 0)) {
      interrupt(s, m, deadline);
      interrupted = true;
      continue;
    }
    if (m.note->program > 0 && cpu_time(m.note->program) > kCpuBudget) {
      stopped = kOverItsCpuBudget;
      continue;
    }
    pollfd wakes[] = {{child_end.get(), POLLIN, 0},
                      {listener.get(), POLLIN, 0}};
    const int timeout = std::min(kLookEveryMs, ms_until(deadline));
    if (poll(wakes, 2, timeout) < 0)
      or_throw(errno == EINTR ? 0 : -1, "poll");
    if (wakes[1].revents & POLLIN)
      stopped = jail.answer_waiting_call(listener.get());
    else if (wakes[1].revents) // hung up: nothing is under the filter now
      listener = Fd();
  }
}

// ---- What came of it -------------------------------------------------------

Surroundings look_around(const Situation &s, const Made &m) {
  Surroundings around;
  for (const Placement &p : m.descriptors)
    if (!p.closed_at_exec)
      around.status_flags[p.target] =
          or_throw(fcntl(p.source, F_GETFL), "F_GETFL");
  if (m.pty.slave.get() >= 0)
    around.terminal = describe_terminal(m.pty.slave.get());
  around.working_directory =
      describe_working_directory(s, m.cwd, m.streams.out.file);
  return around;
}

// What came of the run, once the child has gone: first what it left
// behind, while the parent still holds every descriptor, then the caller's
// write, then the output.
void collect(const Situation &s, Made &m, Clock::time_point deadline,
             Seen &seen) {
  seen.after = look_around(s, m);
  seen.left_on_stdin = read_what_stdin_kept(m.streams);
  if (!s.then_caller_writes.empty())
    seen.caller_write_failed =
        write_as_the_caller(m.streams, s.then_caller_writes);
  const std::string screen =
      m.pty.master.get() >= 0 ? read_screen(m.pty, deadline) : "";
  m.pty.slave = Fd();
  static_cast<Received &>(seen) = receive(m.streams, deadline);
  if (s.stdio.out == Out::Terminal)
    seen.output = screen;
  else
    seen.screen_with_stdout_elsewhere = screen;
  seen.script_ran = fs::exists(m.marker);
}

} // namespace

const std::string kOverItsCpuBudget = "killed once it had spent more than " +
                                      std::to_string(kCpuBudget.count()) +
                                      " ms of CPU time";

Seen start(const Situation &s) { return start(s, DORVENQUIL_EXE); }

Seen start(const Situation &s, const std::string &executable, Jailing jailing) {
  require(needs(s));
  const Clock::time_point deadline = Clock::now() + kPatience;
  Made made = [&] {
    try {
      return make_situation(s, executable, deadline);
    } catch (const std::exception &e) {
      throw std::runtime_error(std::string("could not make the situation: ") +
                               e.what());
    }
  }();
  Seen seen;
  seen.before = look_around(s, made);
  const bool listening = why_refused("listener").empty();
  Jail jail({made.exe.c_str(), made.argv.data(), made.env->envp()}, listening,
            s.installed != Installed::Plain, jailing);
  const std::vector<int> open_before_fork = list_open_descriptors();
  const ProgramStart program = {
      .exe = made.exe.c_str(),
      .argv = made.argv.data(),
      .env = &*made.env,
      .descriptors = made.descriptors,
      .open_before_fork = open_before_fork,
      .terminal = made.pty.slave.get(),
      .started_as = s.started_as,
      .ignored = s.ignored,
      .file_size_limit = s.file_size_limit,
      .empty_root = s.empty_root ? made.cwd.c_str() : nullptr,
      .cwd = s.empty_root ? "/" : made.cwd.c_str(),
      .seconds_since_boot = s.seconds_since_boot,
      .hostname = made.hostname.c_str(),
      .filter = &jail.filter(),
      .listening = listening,
      // A set-ID start needs privileges that no_new_privs would drop.
      .keep_privileges = s.installed != Installed::Plain,
      .note = &*made.note,
  };

  const pid_t child = or_throw(fork(), "fork");
  if (child == 0)
    become_program(program);
  const bool through_a_launcher = starts_through_a_launcher(program);
  if (!through_a_launcher) // the child waits for this before it goes on
    __atomic_store_n(&made.note->program, child, __ATOMIC_RELEASE);

  seen.ended = watch(s, made, child, through_a_launcher,
                     take_listener(made, deadline), jail, deadline);
  if (const NotStarted &why = made.note->not_started; why.call)
    throw std::runtime_error("could not start the program: " + describe(why));
  collect(s, made, deadline, seen);
  if (listening)
    seen.jail_saw = jail.listened();
  else
    seen.not_seen_because = why_refused("listener");
  return seen;
}
