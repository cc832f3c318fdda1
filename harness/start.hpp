// Starting dorvenquil in a situation stated in full, and what came of it.
#pragma once

#include <sys/resource.h>

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// The environment of every situation that states no other.
inline const std::vector<std::string> kPlainEnvironment = {
    "PATH=/usr/local/bin:/usr/bin:/bin",
    "HOME=/nonexistent",
    "TERM=xterm-256color",
    "LANG=C.UTF-8",
};

// Stand-ins, within a variable's value, for what is known only once the
// situation is made: the program's own pid (systemd's LISTEN_PID), the
// device and inode of its stdout, in decimal (JOURNAL_STREAM), its working
// directory (PWD, HOME), and its terminal's name (SSH_TTY).
inline constexpr std::string_view kItsPid = "{its pid}";
inline constexpr std::string_view kItsStdout = "{its stdout's device:inode}";
inline constexpr std::string_view kItsWorkingDirectory = "{its cwd}";
inline constexpr std::string_view kItsTerminal = "{its terminal}";

enum class In {
  DevNull,
  File,   // a regular file holding `input`
  Pipe,   // holding `input`, its writer left open, as under `yes |`
  Socket, // stdout's socket, holding what its peer sent: `input`
  Closed,
  Terminal, // the terminal, with `input` typed ahead and waiting
};

enum class Out {
  Pipe,
  File,               // new and empty
  AppendedLog,        // var/log/fwupdate.log, holding earlier lines: `>>`
  AfterEarlierOutput, // its offset past earlier output: `{ date; x; } > log`
  UnnamedFile,        // a file with no name, as cron collects a job's output
  Socket,             // a stream socket: the journal's, or a connection's
  Terminal,
  HungUpTerminal, // a terminal whose window has closed: writes fail, EIO
  Closed,
  DevNull,         // /dev/null, as cron jobs and scripts send it
  DevFull,         // /dev/full: every write fails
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

// The one terminal that stdin, stdout and stderr may be on. It is the
// controlling terminal of the program's session, as at a shell prompt.
struct Terminal {
  // Unless raw, in the mode a shell leaves it in for a command: canonical
  // input with echo, ^C for an interrupt, and line feeds shown as CR LF.
  // Raw shows the bytes as written.
  bool raw = false;
  // `stty tostop`: a background job that writes to it is stopped.
  bool tostop = false;
  // `stty -echo`, as a script leaves it that asked for a password.
  bool echo = true;
  // Its line speed, in bits per second: a pty's own, or a serial line's.
  unsigned speed = 38400;
  unsigned short columns = 0;
  unsigned short rows = 0;
};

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

// What happens to the program once it has made its write (or at once,
// where the jail cannot see its writes).
enum class Interrupt {
  None,
  Sigterm, // `kill PID`
  CtrlC,   // ^C typed on its terminal
};

struct Situation {
  const char *name;
  std::vector<std::string> argv = {"dorvenquil"};
  // May hold the stand-ins above.
  std::vector<std::string> env = kPlainEnvironment;
  // Started through a symbolic link of this name in the working directory,
  // as `./NAME`; otherwise by the executable's own path.
  std::string_view link = "";
  Installed installed = Installed::Plain;
  WorkingDirectory cwd = WorkingDirectory::OwnDirectory;
  // Files in its own working directory, by name, each holding a line.
  std::vector<std::string_view> files = {};
  Stdio stdio = {};
  std::string_view input = ""; // for In::File, Pipe, Socket and Terminal
  std::size_t room = 0;        // for Out::NonBlockingPipe
  // Socket activation: stdout's socket also as fd 3, as systemd passes a
  // connection with LISTEN_FDS=1.
  bool connection_on_fd_3 = false;
  Terminal terminal = {};
  // A background job of the terminal's shell: `dorvenquil &`.
  bool background = false;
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
  Interrupt interrupt = Interrupt::None;
  // What the caller writes to stdout after the program, as a script's next
  // command into the same log or socket.
  std::string_view then_caller_writes = "";
  // What the user sees: what stdout received after anything it held before
  // (and then the caller's write), and how the process ends; what the next
  // reader of stdin finds.
  std::string_view sees = kNotice;
  std::string_view ends = "exited 0";
  std::string_view next_reader_finds = "";
};

// Test names and failure messages show a situation by its name.
inline void PrintTo(const Situation &s, std::ostream *os) { *os << s.name; }

// An argv of "dorvenquil" and then `count` copies of `arg`.
std::vector<std::string> dorvenquil_with_copies(const std::string &arg,
                                                std::size_t count);

// The plain environment with variables added, each in place of the plain
// one of its name, if there is one.
std::vector<std::string>
plain_environment_with(const std::vector<std::string> &variables);

// What a run may change and leave behind, taken before and after it.
struct Surroundings {
  // The file status flags of the open files behind fd 0, 1 and 2 (-1:
  // closed), which the program shares with whoever handed them over.
  std::array<int, 3> status_flags = {-1, -1, -1};
  // All the terminal's settings and its window size; empty without one.
  std::string terminal;
  // Each entry of the working directory: name, type, mode, owner, contents.
  std::string working_directory;
};

struct Seen {
  // "exited N", "killed by SIGNAME", "stopped by SIGNAME", how the jail
  // stopped it, or that it hung
  std::string ended;
  // What stdout received after what it held before: the pipe's, socket's
  // or file's new bytes, or all the terminal showed when stdout is on it.
  std::string out;
  bool out_kept_what_it_held = true;
  std::string caller_write_failed; // the error of the caller's write, if any
  std::string err; // what stderr received, when it is a file or a pipe
  // What the terminal showed while stdout was elsewhere: whatever the
  // program writes, a user sees it somewhere.
  std::string screen_with_stdout_elsewhere;
  std::string left_for_next_reader; // of stdin
  bool script_ran = false;
  // What the jail saw: its writes to stdout, and at the first the
  // descriptors it held and whether its start was marked secure (AT_SECURE);
  // where the jail could not listen, -1, and why not.
  int writes = -1;
  std::string descriptors;
  int secure = -1;
  std::string not_seen_because;
  Surroundings before;
  Surroundings after;
};

// What start() throws where the machine refuses what the situation needs,
// or cannot make it: what was refused, and the usual cause.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs the executable under test in the situation; a program that has not
// ended within a few seconds is killed and reported as hung.
Seen start(const Situation &s);

// The same with another executable, for the harness's own tests.
Seen start(const Situation &s, const std::string &executable);
