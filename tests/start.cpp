// Starts the executable in a situation: makes the situation, runs the child,
// collects what came of it. Sections, in order: descriptors, pipes and
// files; waiting; terminals; standard input, output and error; the working
// directory; the jail; then the three phases: making the situation, the
// child between fork and exec, and what came of it.
#include "start.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <utility>

#include "jail.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Long enough for any machine, short enough that a program that blocks
// fails its row instead of hanging the suite.
constexpr std::chrono::seconds kPatience{5};

const std::string kHung =
    "still running after " + std::to_string(kPatience.count()) + " s";

// What a log holds before the program's output is added to it.
constexpr std::string_view kEarlierOutput = "Sat Dec 12 06:25:01 UTC 2026\n";

template <typename Result> Result check(Result result, const char *what) {
  if (result < 0)
    throw std::system_error(errno, std::generic_category(), what);
  return result;
}

// ---- Descriptors, pipes and files ------------------------------------------

// An owned file descriptor; -1 stands for "closed".
class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd &operator=(Fd &&other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0)
      close(fd_);
  }
  int get() const { return fd_; }
  // A second descriptor for the same open file.
  Fd share() const {
    return Fd(check(fcntl(fd_, F_DUPFD_CLOEXEC, 3), "F_DUPFD_CLOEXEC"));
  }

private:
  int fd_;
};

Fd open_fd(const fs::path &path, int flags) {
  return Fd(check(open(path.c_str(), flags | O_CLOEXEC, 0644), "open"));
}

void write_all(int fd, std::string_view bytes) {
  if (check(write(fd, bytes.data(), bytes.size()), "write") !=
      static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("short write while setting up");
}

// A new file holding the bytes.
void create_file(const fs::path &path, std::string_view bytes) {
  write_all(open_fd(path, O_WRONLY | O_CREAT | O_EXCL).get(), bytes);
}

std::pair<Fd, Fd> make_pipe() {
  int ends[2];
  check(pipe2(ends, O_CLOEXEC), "pipe2");
  return {Fd(ends[0]), Fd(ends[1])};
}

// Two connected sockets that keep each message whole.
std::pair<Fd, Fd> make_socket_pair() {
  int ends[2];
  check(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends),
        "socketpair");
  return {Fd(ends[0]), Fd(ends[1])};
}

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

// ---- Waiting ---------------------------------------------------------------

int ms_until(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  return static_cast<int>(std::max<Clock::rep>(
      0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
}

// Whether fd became readable before the deadline.
bool ready_by(int fd, Clock::time_point deadline) {
  pollfd ready{fd, POLLIN, 0};
  for (;;) {
    const int n = poll(&ready, 1, ms_until(deadline));
    if (n >= 0)
      return n > 0;
    check(errno == EINTR ? 0 : -1, "poll");
  }
}

// What a read of fd to its end brought.
struct Read {
  std::string bytes;
  bool ended = false; // end of file, or EIO: a terminal's last writer gone
};

// Reads fd until its end, until `enough` bytes have come, or until nothing
// has come by the deadline, whichever is first.
Read read_until(int fd, Clock::time_point deadline,
                size_t enough = std::string::npos) {
  Read got;
  char chunk[4096];
  while (got.bytes.size() < enough && ready_by(fd, deadline)) {
    const ssize_t n =
        read(fd, chunk, std::min(sizeof chunk, enough - got.bytes.size()));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      got.ended = true;
      break;
    }
    got.bytes.append(chunk, static_cast<size_t>(n));
  }
  return got;
}

// All that was written to fd, once every writer has gone.
std::string drain(int fd, Clock::time_point deadline) {
  Read got = read_until(fd, deadline);
  if (!got.ended)
    throw std::runtime_error("output left open: " + kHung);
  return std::move(got.bytes);
}

// What the next reader of fd finds: all there is now, without waiting for a
// writer that is still there.
std::string left_for_next_reader(int fd) {
  return read_until(fd, Clock::now()).bytes;
}

std::string describe(int status) {
  if (WIFEXITED(status))
    return "exited " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return std::string("killed by SIG") + sigabbrev_np(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Reaps the child; one still running at the deadline is killed first. In
// the seccomp jail, calls wait on `listener` for an answer: the child's exec
// is let through, and at any other call the program is killed before it
// makes it, and the call is named.
std::string reap(pid_t pid, Fd listener, Clock::time_point deadline) {
  // By system call: glibc 2.36's <sys/pidfd.h> lacks extern "C".
  const Fd exited(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  const int pidfd_error = errno;
  bool ended = false, started = false;
  std::string stopped;
  while (exited.get() >= 0 && !ended && stopped.empty()) {
    pollfd watch[] = {{exited.get(), POLLIN, 0}, {listener.get(), POLLIN, 0}};
    const int n = poll(watch, 2, ms_until(deadline));
    if (n == 0)
      break;
    if (n < 0) {
      check(errno == EINTR ? 0 : -1, "poll");
      continue;
    }
    if (watch[1].revents & POLLIN)
      stopped = answer_waiting_call(listener.get(), pid, started);
    else if (watch[1].revents) // hung up: nothing is under the filter now
      listener = Fd();
    ended = watch[0].revents & POLLIN;
  }
  if (!ended)
    kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    check(errno == EINTR ? 0 : -1, "waitpid");
  if (exited.get() < 0)
    throw std::system_error(pidfd_error, std::generic_category(), "pidfd_open");
  return !stopped.empty() ? stopped : ended ? describe(status) : kHung;
}

// ---- Terminals -------------------------------------------------------------

// A new terminal: the master is the user's side, the slave the program's.
struct Pty {
  Fd master;
  Fd slave;
};

bool needs_terminal(const Situation &s) {
  return s.in == In::Terminal || s.out == Out::Terminal ||
         s.err == Err::Terminal;
}

// The kernel's default mode is the one a shell leaves a terminal in for a
// command; raw mode is made by cfmakeraw.
Pty make_terminal(const Terminal &t) {
  Pty pty;
  pty.master =
      Fd(check(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC), "posix_openpt"));
  check(grantpt(pty.master.get()), "grantpt");
  check(unlockpt(pty.master.get()), "unlockpt");
  pty.slave = open_fd(ptsname(pty.master.get()), O_RDWR | O_NOCTTY);
  if (t.raw) {
    termios mode{};
    check(tcgetattr(pty.slave.get(), &mode), "tcgetattr");
    cfmakeraw(&mode);
    check(tcsetattr(pty.slave.get(), TCSANOW, &mode), "tcsetattr");
  }
  const winsize size{t.rows, t.columns, 0, 0};
  check(ioctl(pty.slave.get(), TIOCSWINSZ, &size), "TIOCSWINSZ");
  return pty;
}

// Types keys on the terminal, as someone does while a command runs, and
// waits until they are there for the next reader. Their echo is taken off
// the screen, so that the screen shows only what the program writes.
void type_ahead(const Pty &pty, const Terminal &t, std::string_view keys,
                Clock::time_point deadline) {
  if (keys.empty())
    return;
  write_all(pty.master.get(), keys);
  // In canonical mode a reader sees nothing before a whole line is typed.
  if (!ready_by(pty.slave.get(), deadline))
    throw std::runtime_error("the keys typed ahead never reached the reader");
  std::string echo; // what the terminal shows of them
  if (!t.raw)
    for (char key : keys)
      echo += key == '\n' ? std::string("\r\n") : std::string(1, key);
  const std::string shown =
      read_until(pty.master.get(), deadline, echo.size()).bytes;
  if (shown != echo)
    throw std::runtime_error("the keys typed ahead echoed as '" + shown + "'");
}

// All of a terminal's settings (modes, line discipline, control characters,
// speeds) and its window size, as one line.
std::string describe_terminal(int fd) {
  termios mode{};
  check(tcgetattr(fd, &mode), "tcgetattr");
  winsize size{};
  check(ioctl(fd, TIOCGWINSZ, &size), "TIOCGWINSZ");
  std::ostringstream line;
  line << std::oct << "iflag " << mode.c_iflag << " oflag " << mode.c_oflag
       << " cflag " << mode.c_cflag << " lflag " << mode.c_lflag << " line "
       << +mode.c_line << " cc";
  for (cc_t c : mode.c_cc)
    line << ' ' << +c;
  line << std::dec << " speed " << cfgetispeed(&mode) << '/'
       << cfgetospeed(&mode) << " size " << size.ws_col << 'x' << size.ws_row
       << ' ' << size.ws_xpixel << 'x' << size.ws_ypixel;
  return line.str();
}

// ---- Standard input, output and error --------------------------------------

// Fd 0 as the situation has it.
struct Stdin {
  Fd fd;     // what the child gets as fd 0, and the next reader reads
  Fd writer; // a pipe's write end, held open through the run
};

Stdin make_stdin(const Situation &s, const Pty &pty, const fs::path &dir,
                 Clock::time_point deadline) {
  if (!s.input.empty() && (s.in == In::Null || s.in == In::Closed))
    throw std::invalid_argument("input needs a file, a pipe or a terminal");
  Stdin in;
  switch (s.in) {
  case In::Null:
    in.fd = open_fd("/dev/null", O_RDONLY);
    break;
  case In::File:
    create_file(dir / "stdin", s.input);
    in.fd = open_fd(dir / "stdin", O_RDONLY);
    break;
  case In::Pipe:
    std::tie(in.fd, in.writer) = make_pipe();
    write_all(in.writer.get(), s.input);
    break;
  case In::Terminal:
    in.fd = pty.slave.share();
    type_ahead(pty, s.terminal, s.input, deadline);
    break;
  case In::Closed:
    break;
  }
  return in;
}

// Fd 1 as the situation has it.
struct Stdout {
  Fd fd;                   // what the child gets as fd 1
  Fd reader;               // where the parent reads what was written, or
  fs::path file;           // the file that holds it
  std::string held_before; // what the pipe or the file held before the run
};

Stdout make_stdout(const Situation &s, const Pty &pty, const fs::path &dir) {
  Stdout out;
  switch (s.out) {
  case Out::Pipe:
  case Out::ReaderGone:
    std::tie(out.reader, out.fd) = make_pipe();
    if (s.out == Out::ReaderGone)
      out.reader = Fd();
    break;
  case Out::NonBlockingPipe: {
    std::tie(out.reader, out.fd) = make_pipe();
    // The smallest pipe, one page, filled until `room` bytes are free.
    const int capacity =
        check(fcntl(out.fd.get(), F_SETPIPE_SZ, 1), "F_SETPIPE_SZ");
    out.held_before.assign(static_cast<size_t>(capacity) - s.room, '.');
    write_all(out.fd.get(), out.held_before);
    check(fcntl(out.fd.get(), F_SETFL, O_NONBLOCK), "F_SETFL");
    break;
  }
  case Out::Terminal:
    out.fd = pty.slave.share();
    break;
  case Out::File:
    out.file = dir / "stdout";
    out.fd = open_fd(out.file, O_WRONLY | O_CREAT | O_EXCL);
    break;
  case Out::AppendedLog:
    out.file = dir / "log";
    out.held_before = kEarlierOutput;
    create_file(out.file, out.held_before);
    out.fd = open_fd(out.file, O_WRONLY | O_APPEND);
    break;
  case Out::AfterEarlierOutput:
    // As a shell opens it for a group of commands, the first of which has
    // written: the offset, shared with the program, stands past its output.
    out.file = dir / "log";
    out.held_before = kEarlierOutput;
    out.fd = open_fd(out.file, O_WRONLY | O_CREAT | O_TRUNC);
    write_all(out.fd.get(), out.held_before);
    break;
  case Out::Null:
    out.fd = open_fd("/dev/null", O_WRONLY);
    break;
  case Out::Full:
    out.fd = open_fd("/dev/full", O_WRONLY);
    break;
  case Out::Closed:
    break;
  }
  return out;
}

// Fd 2 as the situation has it.
struct Stderr {
  Fd fd;         // what the child gets as fd 2
  fs::path file; // the file that holds what was written; none on a terminal
};

Stderr make_stderr(const Situation &s, const Pty &pty, const fs::path &dir) {
  if (s.err == Err::Terminal)
    return {pty.slave.share(), {}};
  const fs::path file = dir / "stderr";
  return {open_fd(file, O_WRONLY | O_CREAT | O_EXCL), file};
}

// ---- The working directory -------------------------------------------------

// What the situation has in the working directory. The script, wherever
// it is, makes the marker if anything ever runs it.
void make_working_directory(const Situation &s, const std::string &executable,
                            const fs::path &cwd, const fs::path &marker) {
  fs::create_directory(cwd);
  if (s.jail == Jail::EmptyRoot)
    fs::copy_file(executable, cwd / "dorvenquil");
  const fs::path script = cwd / "dorvenquil_1.04.sh";
  switch (s.script) {
  case Script::None:
    break;
  case Script::Executable:
  case Script::NotExecutable:
    create_file(script, "#!/bin/sh\ntouch '" + marker.string() + "'\n");
    if (s.script == Script::Executable)
      fs::permissions(script, fs::perms::owner_all, fs::perm_options::add);
    break;
  case Script::Directory:
    fs::create_directory(script);
    break;
  }
}

// An entry as one line: its name, type and mode, owner, and what it holds
// (a file's size and a hash of its bytes, a link's target).
std::string describe_entry(const fs::path &path, const std::string &name) {
  struct stat st;
  check(lstat(path.c_str(), &st), "lstat");
  std::ostringstream line;
  line << name << " mode " << std::oct << st.st_mode << std::dec << " owner "
       << st.st_uid << ':' << st.st_gid;
  // Only a regular file is read: opening a FIFO would wait for a writer.
  if (S_ISREG(st.st_mode))
    line << " size " << st.st_size << " hash "
         << std::hash<std::string>{}(slurp(path));
  else if (S_ISLNK(st.st_mode))
    line << " -> " << fs::read_symlink(path).string();
  return line.str();
}

// The directory itself and every entry below it, one line each, in order.
std::string describe_directory(const fs::path &dir) {
  std::vector<std::string> lines = {describe_entry(dir, ".")};
  for (const fs::directory_entry &entry : fs::recursive_directory_iterator(dir))
    lines.push_back(describe_entry(
        entry.path(), entry.path().lexically_relative(dir).string()));
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const std::string &line : lines)
    all += line + '\n';
  return all;
}

// ---- The jail --------------------------------------------------------------
//
// The seccomp jail is in jail.cpp; here is the child's way into either.

// The usual cause where neither way into an empty root is allowed.
const std::string kEmptyRootRefused =
    "A container's security profile, or a host that forbids user "
    "namespaces, is the usual cause";

// Makes dir the root directory: with chroot where the process may, and
// otherwise in a user namespace of the child's own, in which it may. Only
// system calls. Returns the call that failed, if one did; `refused` where
// the machine refused both ways, the first with EPERM.
const char *enter_empty_root(const char *dir, bool &refused) {
  if (chroot(dir) == 0)
    return nullptr;
  if (errno != EPERM)
    return "chroot";
  const char *failed = unshare(CLONE_NEWUSER) < 0 ? "unshare(CLONE_NEWUSER)"
                       : chroot(dir) < 0 ? "chroot in a new user namespace"
                                         : nullptr;
  refused = failed != nullptr;
  return failed;
}

// Goes into the working directory, made the root directory or put under
// the filter where the situation says so. Only system calls: it runs in
// the child. Returns the call that failed, if one did.
const char *enter_jail(Jail jail, const char *dir,
                       const std::vector<sock_filter> &filter, bool &refused) {
  if (jail == Jail::EmptyRoot) {
    if (const char *failed = enter_empty_root(dir, refused))
      return failed;
    dir = "/";
  }
  if (chdir(dir) < 0)
    return "chdir";
  return jail == Jail::Seccomp ? put_under_filter(filter) : nullptr;
}

// ---- Making the situation --------------------------------------------------

// What the child leaves for the parent when it cannot become the program:
// the call that failed, and its error; and whether the machine refused a
// privilege the situation needs, rather than the situation going wrong.
struct NotStarted {
  char call[40];
  int error;
  bool refused;
};

// A NotStarted in memory that the child shares with the parent until its
// exec, so that nothing of it reaches the program; all zeros until then.
class NotStartedNote {
public:
  NotStartedNote()
      : note_(mmap(nullptr, sizeof(NotStarted), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0)) {
    if (note_ == MAP_FAILED)
      throw std::system_error(errno, std::generic_category(), "mmap");
  }
  NotStartedNote(NotStartedNote &&other) noexcept
      : note_(std::exchange(other.note_, MAP_FAILED)) {}
  ~NotStartedNote() {
    if (note_ != MAP_FAILED)
      munmap(note_, sizeof(NotStarted));
  }
  NotStarted *get() const { return static_cast<NotStarted *>(note_); }

private:
  void *note_;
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
  std::string exe; // the executable's path, as the child sees the file system
  Pty pty;         // both closed where the situation has no terminal
  Stdin in;
  Stdout out;
  Stderr err;
  std::vector<char *> argv;
  std::vector<char *> envp;
  // For Jail::Seccomp: the filter, and the two ends of the way its listener
  // takes from the child to the parent.
  std::vector<sock_filter> filter;
  Fd handover;
  Fd handover_in_child;
  NotStartedNote not_started;
};

Made make_situation(const Situation &s, const std::string &executable,
                    Clock::time_point deadline) {
  Made m;
  m.cwd = m.scratch.dir / "cwd";
  m.marker = m.scratch.dir / "script-ran";
  make_working_directory(s, executable, m.cwd, m.marker);
  m.exe = s.jail == Jail::EmptyRoot ? "/dorvenquil" : executable;
  if (needs_terminal(s))
    m.pty = make_terminal(s.terminal);
  m.in = make_stdin(s, m.pty, m.scratch.dir, deadline);
  m.out = make_stdout(s, m.pty, m.scratch.dir);
  m.err = make_stderr(s, m.pty, m.scratch.dir);
  m.argv = c_array(s.argv);
  m.envp = c_array(s.env);
  if (s.jail == Jail::Seccomp) {
    m.filter = admit_only_calls_on_itself_and_its_output();
    std::tie(m.handover, m.handover_in_child) = make_socket_pair();
  }
  return m;
}

// ---- The child, between fork and exec: only system calls -------------------

// Leaves the call that failed, and errno, for the parent, and ends.
[[noreturn]] void give_up(NotStarted *note, const char *call,
                          bool refused = false) {
  note->error = errno;
  note->refused = refused;
  for (size_t i = 0; call[i] != '\0' && i + 1 < sizeof note->call; ++i)
    note->call[i] = call[i];
  _exit(127);
}

// An ignored signal stays ignored across exec, and so does the mask: reset
// both, so that the caller's dispositions never reach the program.
void reset_signals(Sigpipe sigpipe) {
  struct sigaction disposition = {};
  disposition.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    sigaction(sig, &disposition, nullptr);
  disposition.sa_handler = SIG_IGN;
  if (sigpipe == Sigpipe::Ignored)
    sigaction(SIGPIPE, &disposition, nullptr);
  sigset_t nothing;
  sigemptyset(&nothing);
  sigprocmask(SIG_SETMASK, &nothing, nullptr);
}

// A session of its own, with the terminal as its controlling terminal.
// Returns the call that failed, if one did.
const char *take_terminal(int slave) {
  if (setsid() < 0)
    return "setsid";
  return ioctl(slave, TIOCSCTTY, 0) < 0 ? "ioctl(TIOCSCTTY)" : nullptr;
}

// Puts each source on fd 0, 1 and 2 (-1: closed), and the listener's
// handover, if any, on fd 3, which the exec closes; closes everything else,
// inherited or not. Every source is lifted above 3 first, so that placing
// one cannot clobber another. Returns the call that failed, if one did.
const char *place_fds(const int (&sources)[4]) {
  static_assert(kListenerHandover == 3);
  int lifted[4];
  for (int target = 0; target < 4; ++target) {
    lifted[target] =
        sources[target] < 0 ? -1 : fcntl(sources[target], F_DUPFD_CLOEXEC, 4);
    if (sources[target] >= 0 && lifted[target] < 0)
      return "fcntl(F_DUPFD_CLOEXEC)";
  }
  for (int target = 0; target < 4; ++target)
    if (lifted[target] < 0)
      close(target);
    else if (dup3(lifted[target], target,
                  target == kListenerHandover ? O_CLOEXEC : 0) < 0)
      return "dup3";
  return close_range(4, ~0U, 0) < 0 ? "close_range" : nullptr;
}

// Ends in the program, or leaves the call that kept it from it.
[[noreturn]] void become_program(const Situation &s, const Made &m) {
  NotStarted *note = m.not_started.get();
  reset_signals(s.sigpipe);
  if (m.pty.slave.get() >= 0)
    if (const char *failed = take_terminal(m.pty.slave.get()))
      give_up(note, failed);
  if (const char *failed =
          place_fds({m.in.fd.get(), m.out.fd.get(), m.err.fd.get(),
                     m.handover_in_child.get()}))
    give_up(note, failed);
  bool refused = false;
  if (const char *failed = enter_jail(s.jail, m.cwd.c_str(), m.filter, refused))
    give_up(note, failed, refused);
  execve(m.exe.c_str(), m.argv.data(), m.envp.data());
  give_up(note, "execve");
}

// ---- What came of it -------------------------------------------------------

// The jail's listener, once the child has handed it over; closed where
// there is no jail, or the child ended without handing it over.
Fd take_listener(Made &m, Clock::time_point deadline) {
  m.handover_in_child = Fd(); // so that a child's end is seen
  if (m.handover.get() < 0 || !ready_by(m.handover.get(), deadline))
    return Fd();
  return Fd(receive_listener(m.handover.get()));
}

int status_flags(const Fd &fd) {
  return fd.get() < 0 ? -1 : check(fcntl(fd.get(), F_GETFL), "F_GETFL");
}

Surroundings look_around(const Made &m) {
  const int slave = m.pty.slave.get();
  return {
      .status_flags = {status_flags(m.in.fd), status_flags(m.out.fd),
                       status_flags(m.err.fd)},
      .terminal = slave < 0 ? "" : describe_terminal(slave),
      .working_directory = describe_directory(m.cwd),
  };
}

// Reads what the program wrote. A reader sees the end of a pipe or terminal
// only when every writer has let go, the parent's own descriptors included,
// so those are closed first.
void read_output(const Situation &s, Made &m, Clock::time_point deadline,
                 Seen &seen) {
  m.in = Stdin();
  m.out.fd = Fd();
  m.err.fd = Fd();
  m.pty.slave = Fd();
  const std::string screen =
      m.pty.master.get() >= 0 ? drain(m.pty.master.get(), deadline) : "";
  std::string got; // all that the pipe, file or terminal behind stdout holds
  if (s.out == Out::Terminal)
    got = screen;
  else if (m.out.reader.get() >= 0)
    got = drain(m.out.reader.get(), deadline);
  else if (!m.out.file.empty())
    got = slurp(m.out.file);
  seen.out_kept_what_it_held = got.starts_with(m.out.held_before);
  seen.out =
      seen.out_kept_what_it_held ? got.substr(m.out.held_before.size()) : got;
  if (s.out != Out::Terminal)
    seen.screen_with_stdout_elsewhere = screen;
  if (!m.err.file.empty())
    seen.err = slurp(m.err.file);
}

// What came of the run, once the child has gone: first what it left
// behind, while the parent still holds every descriptor, then its output.
Seen collect(const Situation &s, Made &m, Clock::time_point deadline) {
  Seen seen;
  seen.after = look_around(m);
  if (m.in.fd.get() >= 0)
    seen.left_for_next_reader = left_for_next_reader(m.in.fd.get());
  read_output(s, m, deadline, seen);
  seen.script_ran = fs::exists(m.marker);
  return seen;
}

} // namespace

std::string slurp(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> dorvenquil_with_copies(const std::string &arg,
                                                std::size_t count) {
  std::vector<std::string> argv(count + 1, arg);
  argv[0] = "dorvenquil";
  return argv;
}

std::vector<std::string> plain_environment_with(const std::string &variable) {
  const std::string name = variable.substr(0, variable.find('=') + 1);
  std::vector<std::string> env;
  for (const std::string &plain : kPlainEnvironment)
    if (!plain.starts_with(name))
      env.push_back(plain);
  env.push_back(variable);
  return env;
}

Seen start(const Situation &s) { return start(s, DORVENQUIL_EXE); }

Seen start(const Situation &s, const std::string &executable) {
  const Clock::time_point deadline = Clock::now() + kPatience;
  Made made = [&] {
    try {
      return make_situation(s, executable, deadline);
    } catch (const std::exception &e) {
      throw std::runtime_error(std::string("could not make the situation: ") +
                               e.what());
    }
  }();
  const Surroundings before = look_around(made);

  const pid_t pid = check(fork(), "fork");
  if (pid == 0)
    become_program(s, made);

  const std::string ended = reap(pid, take_listener(made, deadline), deadline);
  if (const NotStarted *why = made.not_started.get(); why->call[0] != '\0') {
    const std::string failed =
        std::string(why->call) + ": " + std::strerror(why->error);
    if (why->refused) // only the empty root's two ways in can be refused
      throw Refused("chroot: " + std::string(std::strerror(EPERM)) + "; " +
                    failed + ". " + kEmptyRootRefused);
    throw std::runtime_error("could not start the program: " + failed);
  }
  Seen seen = collect(s, made, deadline);
  seen.ended = ended;
  seen.before = before;
  return seen;
}
