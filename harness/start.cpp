// Starts the executable in a situation: makes the situation, runs the child,
// watches it, collects what came of it. Sections, in order: scratch space
// and waiting; terminals; standard input, output and error; the working
// directory; then the phases: making the situation, the child between fork
// and exec, watching the program, and what came of it.
#include "start.hpp"

#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <tuple>

#include "child.hpp"
#include "descriptors.hpp"
#include "jail.hpp"
#include "waits.hpp"

namespace {

namespace fs = std::filesystem;

// Long enough for any machine, short enough that a program that blocks
// fails its row instead of hanging the suite.
constexpr std::chrono::seconds kPatience{5};

const std::string kHung =
    "still running after " + std::to_string(kPatience.count()) + " s";

// The CPU time the child may use from its last steps before the exec to the
// program's end: an interval timer, which outlives the exec. Natively a run
// is charged under 1 ms. gVisor charges the process for its exec and the
// work its kernel does for it, which grows with the host's load: 3 to 7 ms
// a run on average, and up to 60 ms with 25 runnable threads on 2 cores.
// Half a second holds for every honest run there, and still stops a program
// that spins long before a second of CPU.
constexpr suseconds_t kCpuBudgetUs = 500'000;

// What a log holds before the program's output is added to it.
constexpr std::string_view kEarlierOutput = "Sat Dec 12 06:25:01 UTC 2026\n";

// ---- Scratch space and waiting ---------------------------------------------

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
siginfo_t reap(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, pid, &info, WEXITED) < 0)
    check(errno == EINTR ? 0 : -1, "waitid");
  return info;
}

// ---- Terminals -------------------------------------------------------------

// A new terminal: the master is the user's side, the slave the program's.
struct Pty {
  Fd master;
  Fd slave;
};

bool needs_terminal(const Situation &s) {
  return s.stdio.in == In::Terminal || s.stdio.out == Out::Terminal ||
         s.stdio.err == Err::Terminal;
}

Pty open_pty() {
  Pty pty;
  pty.master =
      Fd(check(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC), "posix_openpt"));
  check(grantpt(pty.master.get()), "grantpt");
  check(unlockpt(pty.master.get()), "unlockpt");
  pty.slave = open_fd(ptsname(pty.master.get()), O_RDWR | O_NOCTTY);
  return pty;
}

// A line speed as termios states it.
speed_t line_speed(unsigned bits_per_second) {
  switch (bits_per_second) {
  case 38400:
    return B38400;
  case 115200:
    return B115200;
  }
  throw std::invalid_argument("a line speed termios has no constant for");
}

// The kernel's default mode is the one a shell leaves a terminal in for a
// command; raw mode is made by cfmakeraw.
Pty make_terminal(const Terminal &t) {
  Pty pty = open_pty();
  termios mode{};
  check(tcgetattr(pty.slave.get(), &mode), "tcgetattr");
  if (t.raw)
    cfmakeraw(&mode);
  if (t.tostop)
    mode.c_lflag |= TOSTOP;
  if (!t.echo)
    mode.c_lflag &= ~ECHO;
  check(cfsetspeed(&mode, line_speed(t.speed)), "cfsetspeed");
  check(tcsetattr(pty.slave.get(), TCSANOW, &mode), "tcsetattr");
  const winsize size{t.rows, t.columns, 0, 0};
  check(ioctl(pty.slave.get(), TIOCSWINSZ, &size), "TIOCSWINSZ");
  return pty;
}

// A terminal whose user side has closed, as when its window is closed: the
// kernel hangs it up, and a write to it fails with EIO.
Fd make_hung_up_terminal() {
  Pty pty = open_pty();
  pty.master = Fd();
  termios mode;
  if (tcgetattr(pty.slave.get(), &mode) == 0 || errno != EIO)
    throw Refused("a terminal whose master had closed was not hung "
                  "up. " NOT_ON_THIS_KERNEL("hang such a terminal up"));
  return std::move(pty.slave);
}

// Types keys on the terminal, as someone does while a command runs, and
// waits for their echo, which it takes off the screen, so that the screen
// shows only what the program writes. Returns the echo.
std::string type_keys(const Pty &pty, std::string_view keys,
                      std::string_view echo, Clock::time_point deadline) {
  write_all(pty.master.get(), keys);
  return read_until(pty.master.get(), deadline, echo.size()).bytes;
}

// Types keys ahead, and waits until they are there for the next reader.
void type_ahead(const Pty &pty, const Terminal &t, std::string_view keys,
                Clock::time_point deadline) {
  if (keys.empty())
    return;
  std::string echo; // what the terminal shows of them
  if (!t.raw && t.echo)
    for (char key : keys)
      echo += key == '\n' ? std::string("\r\n") : std::string(1, key);
  const std::string shown = type_keys(pty, keys, echo, deadline);
  if (shown != echo)
    throw std::runtime_error("the keys typed ahead echoed as '" + shown + "'");
  // In canonical mode a reader sees nothing before a whole line is typed.
  if (!ready_by(pty.slave.get(), deadline))
    throw std::runtime_error("the keys typed ahead never reached the reader");
}

// All that the terminal has shown of what was written to it. A marker is
// written last and read back, so that nothing depends on when the kernel
// lets the terminal's reader see the end of its writers (gVisor never does).
std::string read_screen(const Pty &pty, Clock::time_point deadline) {
  constexpr std::string_view kEnd = "[end of the run]";
  write_all(pty.slave.get(), kEnd);
  std::string screen;
  char chunk[4096];
  while (!screen.ends_with(kEnd)) {
    const ssize_t n = ready_by(pty.master.get(), deadline)
                          ? read(pty.master.get(), chunk, sizeof chunk)
                          : 0;
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      throw std::runtime_error("the terminal never showed the end of the run");
    screen.append(chunk, static_cast<size_t>(n));
  }
  screen.resize(screen.size() - kEnd.size());
  return screen;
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

// Fd 1 as the situation has it.
struct Stdout {
  Fd fd;                   // what the child gets as fd 1
  Fd reader;               // where the parent reads what was written, or
  fs::path file;           // the file that holds it
  std::string held_before; // what the pipe or the file held before the run
};

// A pipe of one page, the smallest, filled until `room` bytes are free.
Stdout make_filled_pipe(std::size_t room) {
  Stdout out;
  std::tie(out.reader, out.fd) = make_pipe();
  const int capacity =
      check(fcntl(out.fd.get(), F_SETPIPE_SZ, 1), "F_SETPIPE_SZ");
  out.held_before.assign(static_cast<size_t>(capacity) - room, '.');
  write_all(out.fd.get(), out.held_before);
  return out;
}

// A file with no name, opened for reading and writing, as Debian's cron
// collects a job's output to mail it: O_TMPFILE, or where the file system
// cannot make one, a file removed once opened. The reader has an offset of
// its own.
Stdout make_unnamed_file(const fs::path &dir) {
  Stdout out;
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    const fs::path named = dir / "output";
    fd = check(open(named.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600),
               "open");
    fs::remove(named);
  }
  out.fd = Fd(fd);
  out.reader = open_fd("/proc/self/fd/" + std::to_string(fd), O_RDONLY);
  return out;
}

Stdout make_stdout(const Situation &s, const Pty &pty, const fs::path &dir) {
  Stdout out;
  switch (s.stdio.out) {
  case Out::Pipe:
  case Out::ReaderGone:
    std::tie(out.reader, out.fd) = make_pipe();
    if (s.stdio.out == Out::ReaderGone)
      out.reader = Fd();
    break;
  case Out::NonBlockingPipe:
    out = make_filled_pipe(s.room);
    check(fcntl(out.fd.get(), F_SETFL, O_NONBLOCK), "F_SETFL");
    break;
  case Out::FullPipe:
    out = make_filled_pipe(0);
    break;
  case Out::Socket:
    std::tie(out.reader, out.fd) = make_socket_pair(SOCK_STREAM);
    break;
  case Out::Terminal:
    out.fd = pty.slave.share();
    break;
  case Out::HungUpTerminal:
    out.fd = make_hung_up_terminal();
    break;
  case Out::File:
    out.file = dir / "stdout";
    out.fd = open_fd(out.file, O_WRONLY | O_CREAT | O_EXCL);
    break;
  case Out::AppendedLog:
    // Named as logs are, for a program that would look at the name.
    fs::create_directories(dir / "var/log");
    out.file = dir / "var/log/fwupdate.log";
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
  case Out::UnnamedFile:
    out = make_unnamed_file(dir);
    break;
  case Out::DevNull:
    out.fd = open_fd("/dev/null", O_WRONLY);
    break;
  case Out::DevFull:
    out.fd = open_fd("/dev/full", O_WRONLY);
    break;
  case Out::Closed:
    break;
  }
  return out;
}

// Fd 0 as the situation has it.
struct Stdin {
  Fd fd;     // what the child gets as fd 0, and the next reader reads
  Fd writer; // a pipe's write end, held open through the run
};

Stdin make_stdin(const Situation &s, const Stdout &out, const Pty &pty,
                 const fs::path &dir, Clock::time_point deadline) {
  if (!s.input.empty() &&
      (s.stdio.in == In::DevNull || s.stdio.in == In::Closed))
    throw std::invalid_argument("input needs a file, a pipe, a socket or a "
                                "terminal");
  if (s.stdio.in == In::Socket && s.stdio.out != Out::Socket)
    throw std::invalid_argument("stdin on stdout's socket needs one");
  Stdin in;
  switch (s.stdio.in) {
  case In::DevNull:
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
  case In::Socket: // what the peer sent waits in it
    in.fd = out.fd.share();
    write_all(out.reader.get(), s.input);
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

// Fd 2 as the situation has it.
struct Stderr {
  Fd fd;         // what the child gets as fd 2
  Fd reader;     // a pipe's read end
  fs::path file; // the file that holds what was written
};

Stderr make_stderr(const Situation &s, const Stdout &out, const Pty &pty,
                   const fs::path &dir) {
  Stderr err;
  switch (s.stdio.err) {
  case Err::File:
    err.file = dir / "stderr";
    err.fd = open_fd(err.file, O_WRONLY | O_CREAT | O_EXCL);
    break;
  case Err::Pipe:
    std::tie(err.reader, err.fd) = make_pipe();
    break;
  case Err::Terminal:
    err.fd = pty.slave.share();
    break;
  case Err::Stdout: // whatever the program writes there, stdout shows
    if (out.fd.get() < 0)
      throw std::invalid_argument("stderr on stdout needs stdout open");
    err.fd = out.fd.share();
    break;
  }
  return err;
}

// The caller's own write to stdout after the program: "" or its error. A
// socket's is sent without SIGPIPE, which would end the test itself.
std::string write_as_the_caller(int fd, std::string_view bytes) {
  ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (n < 0 && errno == ENOTSOCK)
    n = write(fd, bytes.data(), bytes.size());
  return n < 0                                    ? std::strerror(errno)
         : static_cast<size_t>(n) != bytes.size() ? "a short write"
                                                  : "";
}

// ---- The executable as installed -------------------------------------------

// The usual cause where the tests may not install a set-ID copy.
const char *const kSetIdRefused =
    "Only root may install a copy set-ID to another user or group and start "
    "it so: tests run by another user are the usual cause";

// Whether this process has the capability in its effective set.
bool capable(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
  return syscall(SYS_capget, &header, sets) == 0 &&
         (sets[capability / 32].effective & (1U << (capability % 32)));
}

// The path the child execs for the executable installed as the situation
// says: a set-ID copy where it is one, in a directory of its own.
std::string install(const Situation &s, const std::string &executable,
                    const fs::path &dir) {
  if (s.installed == Installed::Plain)
    return executable;
  if (geteuid() != 0)
    throw Refused(std::string("installing set-ID: not root. ") + kSetIdRefused);
  // The child puts itself under the filter without no_new_privs, which
  // takes CAP_SYS_ADMIN; the listener reads the program's descriptors,
  // auxiliary vector and memory through /proc, which a set-ID program, not
  // dumpable, keeps from whoever lacks CAP_SYS_PTRACE.
  if (!capable(CAP_SYS_ADMIN) ||
      (why_the_jail_cannot_listen().empty() && !capable(CAP_SYS_PTRACE)))
    throw Refused(
        "a set-ID start: the tests lack CAP_SYS_ADMIN, to jail it "
        "without no_new_privs, or CAP_SYS_PTRACE, to watch it. A "
        "container's default capabilities (Docker's, Podman's) are the "
        "usual cause");
  if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1)
    throw Refused("a set-ID start: the tests run with no_new_privs, and "
                  "the kernel then starts a set-ID file as its caller. A "
                  "seccomp filter of whatever started them, or a container "
                  "run with no-new-privileges, is the usual cause");
  struct statvfs mount;
  check(statvfs(dir.c_str(), &mount), "statvfs");
  if (mount.f_flag & ST_NOSUID)
    throw Refused("installing set-ID: the build directory is on a file system "
                  "mounted nosuid. A container's or a host's mount options "
                  "are the usual cause");
  constexpr unsigned kNobody = 65534; // and nogroup
  const fs::path copy = dir / "installed" / "dorvenquil";
  fs::create_directory(copy.parent_path());
  fs::copy_file(executable, copy);
  const bool set_uid = s.installed == Installed::SetUserId;
  // chown() clears the set-ID bits, so they are set after it.
  if (chown(copy.c_str(), set_uid ? kNobody : -1U, set_uid ? -1U : kNobody) < 0)
    throw Refused(std::string("chown: ") + std::strerror(errno) + ". " +
                  kSetIdRefused);
  // Without CAP_FSETID, the kernel drops a set-group-ID bit for a group
  // its setter is not in.
  const mode_t mode = set_uid ? 04755 : 02755;
  struct stat st;
  check(chmod(copy.c_str(), mode), "chmod");
  check(stat(copy.c_str(), &st), "stat");
  if ((st.st_mode & 07777) != mode)
    throw Refused(std::string("chmod: the set-ID bit did not hold. ") +
                  kSetIdRefused);
  return copy;
}

// ---- The working directory -------------------------------------------------

// What the situation has in the working directory. The script, wherever
// it is, makes the marker if anything ever runs it.
void make_working_directory(const Situation &s, const std::string &executable,
                            const fs::path &cwd, const fs::path &marker) {
  if (s.cwd == WorkingDirectory::Root) {
    if (s.empty_root || !s.link.empty() || !s.files.empty() ||
        s.script != Script::None)
      throw std::invalid_argument("nothing is put in the real root");
    return;
  }
  fs::create_directory(cwd);
  if (s.empty_root)
    fs::copy_file(executable, cwd / "dorvenquil");
  if (!s.link.empty())
    fs::create_symlink(executable, cwd / s.link);
  for (std::string_view file : s.files)
    create_file(cwd / file, std::string(file) + '\n');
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

// An entry as one line: its name, type and mode, owner, and, with
// `contents`, what it holds (a file's size and a hash of its bytes, a
// link's target).
std::string describe_entry(const fs::path &path, const std::string &name,
                           bool contents) {
  struct stat st;
  check(lstat(path.c_str(), &st), "lstat");
  std::ostringstream line;
  line << name << " mode " << std::oct << st.st_mode << std::dec << " owner "
       << st.st_uid << ':' << st.st_gid;
  // Only a regular file is read: opening a FIFO would wait for a writer.
  if (contents && S_ISREG(st.st_mode))
    line << " size " << st.st_size << " hash "
         << std::hash<std::string>{}(slurp(path));
  else if (contents && S_ISLNK(st.st_mode))
    line << " -> " << fs::read_symlink(path).string();
  return line.str();
}

// The working directory, one line an entry, in order: a directory of its
// own, with every entry below it and what each holds; `/`, with the entries
// in it alone, by name, type, mode and owner (below them is the machine's).
std::string describe_working_directory(const Situation &s,
                                       const fs::path &cwd) {
  const bool own = s.cwd == WorkingDirectory::OwnDirectory;
  std::vector<std::string> lines = {describe_entry(cwd, ".", own)};
  const auto add = [&](const fs::directory_entry &entry) {
    lines.push_back(describe_entry(
        entry.path(), entry.path().lexically_relative(cwd).string(), own));
  };
  if (own)
    std::for_each(fs::recursive_directory_iterator(cwd), {}, add);
  else
    std::for_each(fs::directory_iterator(cwd), {}, add);
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const std::string &line : lines)
    all += line + '\n';
  return all;
}

// ---- Making the situation --------------------------------------------------

// What the child leaves for the parent in memory they share.
struct ChildNote {
  NotStarted not_started; // why it did not become the program, if it did not
  pid_t program;          // the program's process: the child, or its job
  siginfo_t job_ended;    // a background job's end, as its shell saw it
};

// The strings as the null-terminated array that execve takes.
std::vector<char *> c_array(const std::vector<std::string> &strings) {
  std::vector<char *> array;
  for (const std::string &s : strings)
    array.push_back(const_cast<char *>(s.c_str()));
  array.push_back(nullptr);
  return array;
}

// Room for a pid's digits and a NUL.
constexpr size_t kPidRoom = 12;

// The environment with the stand-ins put in that are known before fork.
// kItsPid, which must end its variable, becomes room for the pid, which the
// child writes there.
std::vector<std::string> expand(std::vector<std::string> env,
                                const std::string &cwd, int stdout_fd,
                                const Pty &pty) {
  const auto replace = [&](std::string &variable, std::string_view stand_in,
                           const auto &value) {
    if (const size_t at = variable.find(stand_in); at != std::string::npos)
      variable.replace(at, stand_in.size(), value());
  };
  for (std::string &variable : env) {
    replace(variable, kItsWorkingDirectory, [&] { return cwd; });
    replace(variable, kItsStdout, [&] {
      struct stat st;
      check(fstat(stdout_fd, &st), "fstat");
      return std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino);
    });
    replace(variable, kItsTerminal, [&] {
      char name[64];
      check(-ptsname_r(pty.master.get(), name, sizeof name), "ptsname_r");
      return std::string(name);
    });
    if (variable.ends_with(kItsPid))
      variable.replace(variable.size() - kItsPid.size(), kItsPid.size(),
                       kPidRoom, '\0');
    else if (variable.find(kItsPid) != std::string::npos)
      throw std::invalid_argument("kItsPid must end its variable");
  }
  return env;
}

// All the child is started with, made before fork so that the child, a copy
// of a threaded process, need only make system calls.
struct Made {
  Scratch scratch;
  fs::path cwd;    // the program's working directory
  fs::path marker; // written by the script if it ever runs
  std::string exe; // the path the child execs, as it sees the file system
  Pty pty;         // both closed where the situation has no terminal
  Stdin in;
  Stdout out;
  Stderr err;
  std::vector<char *> argv;
  std::vector<std::string> env;
  std::vector<char *> envp;
  std::vector<char *> pid_room; // in env, where the child writes its pid
  // The two ends of the way the jail's listener takes from child to parent.
  // The parent's end also hangs up once the child has exec'd.
  Fd handover;
  Fd handover_in_child;
  Shared<ChildNote> note;
};

Made make_situation(const Situation &s, const std::string &executable,
                    Clock::time_point deadline) {
  Made m;
  m.cwd =
      s.cwd == WorkingDirectory::Root ? fs::path("/") : m.scratch.dir / "cwd";
  m.marker = m.scratch.dir / "script-ran";
  make_working_directory(s, executable, m.cwd, m.marker);
  m.exe = s.empty_root      ? "/dorvenquil"
          : !s.link.empty() ? "./" + std::string(s.link)
                            : install(s, executable, m.scratch.dir);
  if (needs_terminal(s))
    m.pty = make_terminal(s.terminal);
  m.out = make_stdout(s, m.pty, m.scratch.dir);
  m.in = make_stdin(s, m.out, m.pty, m.scratch.dir, deadline);
  m.err = make_stderr(s, m.out, m.pty, m.scratch.dir);
  if (s.connection_on_fd_3 && s.stdio.out != Out::Socket)
    throw std::invalid_argument("a connection on fd 3 needs stdout's socket");
  m.argv = c_array(s.argv);
  m.env = expand(s.env, m.cwd, m.out.fd.get(), m.pty);
  m.envp = c_array(m.env);
  for (std::string &variable : m.env)
    if (const size_t at = variable.find('\0'); at != std::string::npos)
      m.pid_room.push_back(variable.data() + at);
  std::tie(m.handover, m.handover_in_child) = make_socket_pair(SOCK_SEQPACKET);
  return m;
}

// ---- The child, between fork and exec: only system calls -------------------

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
void start_background_job(const Situation &s, const Made &m,
                          std::span<const int> open_before_fork) {
  ChildNote &note = *m.note;
  if (s.terminal.tostop && !background_writer_is_stopped(m.pty.slave.get()))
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
  place_descriptors({}, 0, open_before_fork);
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
void set_inherited(const Situation &s, NotStarted &note) {
  for (const Limit &limit : kUsualLimits) {
    const rlim_t value = limit.resource == RLIMIT_FSIZE && s.file_size_limit
                             ? *s.file_size_limit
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

// Ends in the program, or leaves why not in the note.
[[noreturn]] void become_program(const Situation &s, const Made &m,
                                 std::span<const int> open_before_fork,
                                 const Jail &jail, bool listening) {
  NotStarted &not_started = m.note->not_started;
  reset_signals(s.ignored);
  if (const char *failed = start_session(m.pty.slave.get()))
    give_up(not_started, failed);
  if (s.background)
    start_background_job(s, m, open_before_fork);
  const pid_t program = getpid();
  m.note->program = program;
  for (char *room : m.pid_room)
    *write_decimal(room, program) = '\0';
  set_inherited(s, not_started);
  const int connection = s.connection_on_fd_3 ? m.out.fd.get() : -1;
  if (const char *failed = place_descriptors(
          std::array{m.in.fd.get(), m.out.fd.get(), m.err.fd.get(), connection,
                     m.handover_in_child.get()},
          kListenerHandover, open_before_fork))
    give_up(not_started, failed);
  if (s.empty_root)
    enter_empty_root(m.cwd.c_str(), not_started);
  if (s.seconds_since_boot)
    start_moments_after_boot(*s.seconds_since_boot, not_started);
  if (chdir(s.empty_root ? "/" : m.cwd.c_str()) < 0)
    give_up(not_started, "chdir");
  // A set-ID start needs privileges that no_new_privs would drop.
  if (const char *failed = put_under_filter(jail.filter(), listening,
                                            s.installed != Installed::Plain))
    give_up(not_started, failed);
  execve(m.exe.c_str(), m.argv.data(), m.envp.data());
  give_up(not_started, "execve");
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

// Interrupts the program as the situation says. Returns what the machine
// would not do, if anything.
std::string interrupt(const Situation &s, const Made &m,
                      Clock::time_point deadline) {
  if (m.note->program <= 0) // it never became the program
    return "";
  if (s.interrupt == Interrupt::Sigterm)
    check(kill(m.note->program, SIGTERM), "kill");
  if (s.interrupt != Interrupt::CtrlC)
    return "";
  // Its echo comes at once where the terminal takes it as the interrupt.
  const std::string echo =
      type_keys(m.pty, "\x03", "^C",
                std::min(deadline, Clock::now() + std::chrono::seconds(1)));
  return echo == "^C" ? ""
                      : "the terminal did not take ^C as its interrupt "
                        "key. " NOT_ON_THIS_KERNEL("take it so");
}

// What came of the run while it ran.
struct Watched {
  std::string ended;
  std::string refused; // what the machine would not do while it ran
};

// A descriptor that becomes readable once the process has ended, where
// pidfd_open() is there (Linux 5.3); otherwise closed.
Fd watch_for_end(pid_t pid) {
  return Fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
}

// Where the end cannot be watched for, how often the watch looks for it.
constexpr int kLookEveryMs = 10;

// Runs the child to its end, answering the jail's listener, if it has one,
// and interrupting the program as the situation says once it has made its
// write. At the deadline, or once the jail has stopped it, it is killed.
// It sleeps until the listener, the child's end or the deadline wakes it.
Watched watch(const Situation &s, const Made &m, pid_t child, Fd listener,
              Jail &jail, Clock::time_point deadline) {
  Watched w;
  const bool listening = listener.get() >= 0;
  const Fd ended = watch_for_end(child);
  bool interrupted = s.interrupt == Interrupt::None;
  std::string stopped;
  for (;;) {
    siginfo_t info{};
    while (waitid(P_PID, child, &info, WEXITED | WNOHANG) < 0)
      check(errno == EINTR ? 0 : -1, "waitid");
    if (info.si_pid == child) {
      w.ended =
          s.background && info.si_code == CLD_EXITED && info.si_status == 0
              ? describe(m.note->job_ended)
              : describe(info);
      if (!listening && w.ended == "killed by SIGSYS")
        w.ended = stopped_unnamed();
      return w;
    }
    if (!stopped.empty() || !w.refused.empty() || Clock::now() >= deadline) {
      if (m.note->program > 0)
        kill(m.note->program, SIGKILL);
      kill(child, SIGKILL);
      reap(child);
      w.ended = !stopped.empty() ? stopped : kHung;
      return w;
    }
    if (!interrupted && (!listening || jail.listened().writes > 0)) {
      w.refused = interrupt(s, m, deadline);
      interrupted = true;
      continue;
    }
    pollfd wakes[] = {{ended.get(), POLLIN, 0}, {listener.get(), POLLIN, 0}};
    const int timeout = ended.get() >= 0
                            ? ms_until(deadline)
                            : std::min(kLookEveryMs, ms_until(deadline));
    if (poll(wakes, 2, timeout) < 0)
      check(errno == EINTR ? 0 : -1, "poll");
    if (wakes[1].revents & POLLIN)
      stopped = jail.answer_waiting_call(listener.get());
    else if (wakes[1].revents) // hung up: nothing is under the filter now
      listener = Fd();
  }
}

// ---- What came of it -------------------------------------------------------

int status_flags(const Fd &fd) {
  return fd.get() < 0 ? -1 : check(fcntl(fd.get(), F_GETFL), "F_GETFL");
}

Surroundings look_around(const Situation &s, const Made &m) {
  const int slave = m.pty.slave.get();
  return {
      .status_flags = {status_flags(m.in.fd), status_flags(m.out.fd),
                       status_flags(m.err.fd)},
      .terminal = slave < 0 ? "" : describe_terminal(slave),
      .working_directory = describe_working_directory(s, m.cwd),
  };
}

// Reads what the program wrote. A reader sees the end of a pipe or socket
// only when every writer has let go, the parent's own descriptors included,
// so those are closed first.
void read_output(const Situation &s, Made &m, Clock::time_point deadline,
                 Seen &seen) {
  const std::string screen =
      m.pty.master.get() >= 0 ? read_screen(m.pty, deadline) : "";
  m.in = Stdin();
  m.out.fd = Fd();
  m.err.fd = Fd();
  m.pty.slave = Fd();
  std::string got; // all that the pipe, file or terminal behind stdout holds
  if (s.stdio.out == Out::Terminal)
    got = screen;
  else if (m.out.reader.get() >= 0)
    got = drain(m.out.reader.get(), deadline);
  else if (!m.out.file.empty())
    got = slurp(m.out.file);
  seen.out_kept_what_it_held = got.starts_with(m.out.held_before);
  seen.out =
      seen.out_kept_what_it_held ? got.substr(m.out.held_before.size()) : got;
  if (s.stdio.out != Out::Terminal)
    seen.screen_with_stdout_elsewhere = screen;
  if (m.err.reader.get() >= 0)
    seen.err = drain(m.err.reader.get(), deadline);
  else if (!m.err.file.empty())
    seen.err = slurp(m.err.file);
}

// What came of the run, once the child has gone: first what it left
// behind, while the parent still holds every descriptor, then the caller's
// write, then the output.
Seen collect(const Situation &s, Made &m, Clock::time_point deadline) {
  Seen seen;
  seen.after = look_around(s, m);
  if (m.in.fd.get() >= 0)
    seen.left_for_next_reader = left_for_next_reader(m.in.fd.get());
  if (!s.then_caller_writes.empty())
    seen.caller_write_failed =
        write_as_the_caller(m.out.fd.get(), s.then_caller_writes);
  read_output(s, m, deadline, seen);
  seen.script_ran = fs::exists(m.marker);
  return seen;
}

} // namespace

std::vector<std::string> dorvenquil_with_copies(const std::string &arg,
                                                std::size_t count) {
  std::vector<std::string> argv(count + 1, arg);
  argv[0] = "dorvenquil";
  return argv;
}

std::vector<std::string>
plain_environment_with(const std::vector<std::string> &variables) {
  std::vector<std::string> env = kPlainEnvironment;
  for (const std::string &variable : variables) {
    const std::string name = variable.substr(0, variable.find('=') + 1);
    std::erase_if(env,
                  [&](const std::string &v) { return v.starts_with(name); });
    env.push_back(variable);
  }
  return env;
}

Seen start(const Situation &s) { return start(s, DORVENQUIL_EXE); }

Seen start(const Situation &s, const std::string &executable) {
  const Clock::time_point deadline = Clock::now() + kPatience;
  Made made = [&] {
    try {
      return make_situation(s, executable, deadline);
    } catch (const Refused &) {
      throw;
    } catch (const std::exception &e) {
      throw std::runtime_error(std::string("could not make the situation: ") +
                               e.what());
    }
  }();
  const Surroundings before = look_around(s, made);
  const bool listening = why_the_jail_cannot_listen().empty();
  Jail jail({made.exe.c_str(), made.argv.data(), made.envp.data()}, listening,
            s.installed != Installed::Plain);
  const std::vector<int> open_before_fork = ::open_before_fork();

  const pid_t child = check(fork(), "fork");
  if (child == 0)
    become_program(s, made, open_before_fork, jail, listening);

  Watched watched =
      watch(s, made, child, take_listener(made, deadline), jail, deadline);
  if (const NotStarted &why = made.note->not_started; why.call) {
    const std::string failed =
        why.call + (why.error ? std::string(": ") + std::strerror(why.error)
                              : std::string());
    if (why.usual_cause)
      throw Refused(failed + ". " + why.usual_cause);
    throw std::runtime_error("could not start the program: " + failed);
  }
  if (!watched.refused.empty())
    throw Refused(watched.refused);
  Seen seen = collect(s, made, deadline);
  seen.ended = watched.ended;
  seen.before = before;
  if (listening) {
    seen.writes = jail.listened().writes;
    seen.descriptors = jail.listened().descriptors;
    seen.secure = jail.listened().secure;
  } else {
    seen.not_seen_because = why_the_jail_cannot_listen();
  }
  return seen;
}
