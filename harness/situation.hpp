// A situation to start dorvenquil in, stated in full, and what the user
// should see of it: what a row of the tests' table says.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "environment.hpp"
#include "notice.hpp"

// What a terminal in its usual mode shows of bytes written to it: every
// line feed as a carriage return and a line feed.
inline std::string on_screen(std::string_view bytes) {
  std::string shown;
  for (char byte : bytes)
    shown += byte == '\n' ? std::string("\r\n") : std::string(1, byte);
  return shown;
}

// The notice as a terminal in its usual mode shows it.
inline const std::string kNoticeOnScreen = on_screen(kNotice);

enum class In {
  DevNull,          // opened to read
  DevNullReadWrite, // as docker and podman open it for a container
  DevNullWriteOnly, // as nohup reopens stdin

  File,         // a regular file holding `input`
  Pipe,         // holding `input`, its writer left open, as under `yes |`
  PipeAtItsEnd, // empty, its writer gone, as cron hands a job its stdin
  Connection,   // the client's connection, its request (`input`) unread
  Closed,
  Terminal, // the terminal, with `input` typed ahead and waiting
};

enum class Out {
  Pipe,
  File,               // new and empty
  AppendedLog,        // var/log/fwupdate.log, holding earlier lines: `>>`
  AfterEarlierOutput, // its offset past earlier output: `{ date; x; } > log`
  UnnamedFile,        // a file with no name, as cron collects a job's output
  Socket,             // a stream socket whose other end stays: the journal's
  Connection,         // the client's connection
  Terminal,
  HungUpTerminal, // a terminal whose window has closed: writes fail, EIO
  Closed,
  DevNull,         // /dev/null, as cron jobs and scripts send it
  DevFull,         // /dev/full: every write fails
  NohupOut,        // ./nohup.out, new, appended to, mode 0600, as nohup opens
  ReaderGone,      // a pipe whose read end is closed
  NonBlockingPipe, // O_NONBLOCK, with `room` bytes left free
  FullPipe,        // blocking, and full: its reader has stopped reading
};

enum class Err {
  File,
  Pipe,     // as sshd gives a command run without a terminal
  Terminal, // the terminal
  Stdout,   // the open file stdout is: `2>&1`, a journal's stream, cron's
};

// What a descriptor past 2 that whoever started the program left open
// leads to.
enum class LeftOpen {
  DevNull, // /dev/null, opened to read
  Pipe,    // a pipe's write end, its reader still there
};

// Where fd 0, 1 and 2 lead.
struct Stdio {
  In in = In::DevNull;
  Out out = Out::Pipe;
  Err err = Err::File;
};

// At a shell prompt: stdin, stdout and stderr on the one terminal.
inline constexpr Stdio kAtShellPrompt = {In::Terminal, Out::Terminal,
                                         Err::Terminal};

// At a shell prompt with stdout sent elsewhere: `> file`, `| less`, `>&-`.
constexpr Stdio at_shell_prompt_with_stdout(Out out) {
  return {In::Terminal, out, Err::Terminal};
}

// How a connection's client finds it ended, once it stops being sent
// anything.
inline constexpr std::string_view kEndOfFile = "end of file";
inline constexpr std::string_view kConnectionReset = "Connection reset by peer";

// A client's connection, as socket activation hands one to a program
// (systemd.socket(5), Accept=yes): over a Unix socket, or TCP on the
// loopback. The client sent `input`, and reads all it is sent until the
// connection ends. Nothing but the program holds the other end once it
// runs, so what the client reads is what a real client reads.
enum class Connection {
  None,
  Unix,
  Tcp,
};

// The modes a terminal is in when the program starts.
enum class Modes {
  // As a terminal emulator (tmux, VTE) sets up its pty, and sshd and sudo
  // copy the user's: the kernel's own, with IUTF8 for UTF-8 input.
  // Canonical input with echo, ^C for an interrupt, and line feeds shown as
  // CR LF, as the shell leaves them for a command.
  Emulator,
  // The kernel's own for a new pty, as apt gives dpkg one.
  AsOpened,
  // As agetty sets a serial line for a login: IXOFF and HUPCL on, IEXTEN
  // off.
  Getty,
  // cfmakeraw's: the bytes shown as written.
  Raw,
  // An emulator's, as a full-screen program (curses) leaves them for a
  // command it runs: no canonical input, no echo, no CR to NL on input, no
  // NL to CR LF on output.
  Curses,
};

// The one terminal that stdin, stdout and stderr may be on: the controlling
// terminal of the program's session.
struct Terminal {
  Modes modes = Modes::Emulator;
  // `stty tostop`: a background job that writes to it is stopped.
  bool tostop = false;
  // `stty -echo`, as a script leaves it that asked for a password.
  bool echo = true;
  // Its line speed, in bits per second: a pty's own, or a serial line's.
  unsigned speed = 38400;
  // Its size: a terminal emulator's window; 0 by 0 where nothing sets one.
  unsigned short columns = 80;
  unsigned short rows = 24;
  // Opened by a container's runtime, in a devpts of the container's own:
  // its device mode 0620, group tty. Otherwise mode 0600, group the
  // tests' own, as this machine's /dev/pts made the launchers' terminals.
  bool opened_by_a_container_runtime = false;
};

// Where the program stands among the processes of its session, as its
// launcher starts it. Those at a prompt have a terminal, the controlling
// terminal of the shell's session, whatever stdin, stdout and stderr are.
enum class StartedAs {
  // A child of a script that leads the session and the process group, as
  // cron's `sh -c` runs a job.
  ByAScript,
  // Typed at a shell's prompt: the shell leads the session, and runs the
  // program as its foreground job, in a process group of its own.
  AtAPrompt,
  // `dorvenquil &` at a prompt: a job in a group of its own, which is not
  // the terminal's foreground group.
  BackgroundJob,
  // A child of the prompt's foreground job, in its group, as make, su and
  // runuser start a command.
  ByAForegroundJob,
  // A child of a script that the prompt's foreground job runs in its
  // group, as `dpkg -i` runs a maintainer script, and watch its `sh -c`.
  ByAForegroundJobsScript,
  // A child of `timeout` in the group timeout makes of its own, in a script
  // that is the prompt's foreground job: so not in the foreground.
  ByTimeoutInAScript,
  // A child of a maintainer script that dpkg runs in its group, dpkg
  // leading a session on a terminal of apt's, as `apt-get install` runs it.
  ByDpkgUnderApt,
  // The leader of a session and a group of its own: a service, a command
  // over ssh; with a terminal, its controlling terminal, as `script -c`
  // runs a command.
  SessionLeader,
  // PID 1 of a container, and a session leader, with the terminal where it
  // has one (`docker run -it`). The kernel gives such a process no signal
  // whose action is the default, but SIGKILL and SIGSTOP from outside.
  ContainerInit,
  // The child of a container's PID 1, `sh -c`, which leads the session and
  // the group: a container image's build step.
  ByAContainersShell,
};

// Whether the launcher starts the program at a shell's prompt.
constexpr bool at_a_prompt(StartedAs started_as) {
  return started_as == StartedAs::AtAPrompt ||
         started_as == StartedAs::BackgroundJob ||
         started_as == StartedAs::ByAForegroundJob ||
         started_as == StartedAs::ByAForegroundJobsScript ||
         started_as == StartedAs::ByTimeoutInAScript;
}

// Whether the program runs in a container: in PID, UTS and mount
// namespaces of its own, with a /proc of its own and its own host name.
constexpr bool in_a_container(StartedAs started_as) {
  return started_as == StartedAs::ContainerInit ||
         started_as == StartedAs::ByAContainersShell;
}

// How the executable is installed. A set-ID copy, owned by nobody or its
// group (65534), is started by root, so that the kernel marks its start
// secure (AT_SECURE): only root can start it so here.
enum class Installed {
  Plain,
  SetUserId,  // mode 4755: it runs as nobody
  SetGroupId, // mode 2755: it runs with nogroup's rights
};

// Where it starts.
enum class WorkingDirectory {
  OwnDirectory, // a new directory of its own, which the row fills
  Root,         // `/` itself, /proc there, as a service or a container has
};

// What the situation has in the working directory by the script's name.
enum class Script {
  None,
  Executable,    // the script, ready to run
  NotExecutable, // the script, its execute bits off
  Directory,     // an empty directory
};

// What happens to the program once it has made its write (or once it has
// started, where the jail cannot see its writes).
enum class Interrupt {
  None,
  Sigterm, // `kill PID`
  CtrlC,   // ^C typed on its terminal
};

struct Situation {
  std::string name;
  std::vector<std::string> argv = {"dorvenquil"};
  // May hold the stand-ins of environment.hpp.
  std::vector<std::string> env = kPlainEnvironment;
  // Started through a symbolic link of this name in the working directory,
  // as `./NAME`; otherwise by the executable's own path.
  std::string_view link = "";
  Installed installed = Installed::Plain;
  WorkingDirectory cwd = WorkingDirectory::OwnDirectory;
  // Files in its own working directory, by name, each holding a line.
  std::vector<std::string_view> files = {};
  StartedAs started_as = StartedAs::ByAScript;
  Stdio stdio = {};
  // Socket activation's connection: on stdin and stdout where the stdio
  // says so (StandardInput=socket), or else passed as fd 3 (LISTEN_FDS=1).
  Connection connection = Connection::None;
  // O_APPEND on the open files of stdout and stderr, as make sets it.
  bool appending = false;
  // Descriptors past 2 that whoever started it left open, by number, as a
  // shell that was handed some leaves them to every program it starts: the
  // program must leave them be.
  std::vector<std::pair<int, LeftOpen>> left_open = {};
  // For In::File, Pipe, Connection and Terminal.
  std::string_view input = "";
  std::size_t room = 0; // for Out::NonBlockingPipe
  Terminal terminal = {};
  // Signals ignored, as nohup, systemd or a shell's `trap '' SIG` leave
  // them; every other signal has its default disposition, none is blocked.
  std::vector<int> ignored = {};
  // The most a file may grow to, in bytes, as `ulimit -f` sets it; by
  // default none. Every other limit is the harness's usual one.
  std::optional<rlim_t> file_size_limit = {};
  // Started this long after the machine booted, as its monotonic and boot
  // clocks tell it (in a time namespace of its own); by default, as long
  // after as this machine has been up.
  std::optional<int> seconds_since_boot = {};
  Script script = Script::None;
  // A root directory holding nothing but the executable.
  bool empty_root = false;
  // A container's host name (uname(2)), as its runtime sets it.
  std::string_view hostname = "";
  Interrupt interrupt = Interrupt::None;
  // What the caller writes to stdout after the program, as a script's next
  // command into the same log or socket.
  std::string_view then_caller_writes = "";

  // What the user sees: what stdout received after anything it held before
  // (and then the caller's write), or all the terminal showed where stdout
  // is on it; how the process ended; what the next reader of stdin finds;
  // and where there is a connection, how it ends as its client reads it,
  // after all it was sent.
  std::string_view output = kNotice;
  std::string_view ended = "exited 0";
  std::string_view left_on_stdin = "";
  std::string_view client_then = "";
};

// Whether the situation has a terminal: at a prompt, or on stdin, stdout
// or stderr.
inline bool has_terminal(const Situation &s) {
  return at_a_prompt(s.started_as) || s.stdio.in == In::Terminal ||
         s.stdio.out == Out::Terminal || s.stdio.err == Err::Terminal;
}

// Test names and failure messages show a situation by its name.
inline void PrintTo(const Situation &s, std::ostream *os) { *os << s.name; }
