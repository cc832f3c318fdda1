// Starting dorvenquil in a situation stated in full, and what came of it.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The notice, byte for byte.
inline constexpr std::string_view kNotice =
    "Usage: \n"
    "Execute ./dorvenquil_1.04.sh to update FW\n"
    "Execute ./dorvenquil_1.04.sh -i to discover controller\n"
    "\n";
static_assert(kNotice.size() == 106);

// The notice as a terminal in its usual mode shows it: the terminal turns
// every line feed into a carriage return and a line feed.
inline constexpr std::string_view kNoticeOnScreen =
    "Usage: \r\n"
    "Execute ./dorvenquil_1.04.sh to update FW\r\n"
    "Execute ./dorvenquil_1.04.sh -i to discover controller\r\n"
    "\r\n";

// The environment of every situation that states no other.
inline const std::vector<std::string> kPlainEnvironment = {
    "PATH=/usr/local/bin:/usr/bin:/bin",
    "HOME=/nonexistent",
    "TERM=xterm-256color",
    "LANG=C.UTF-8",
};

enum class In {
  Null,
  File, // a regular file holding `input`
  Pipe, // holding `input`, its writer left open, as under `yes |`
  Closed,
  Terminal, // the terminal, with `input` typed ahead and waiting
};

enum class Out {
  Pipe,
  File,               // new and empty
  AppendedLog,        // holding earlier output, opened for append: `>> log`
  AfterEarlierOutput, // its offset past earlier output: `{ date; x; } > log`
  Terminal,
  Closed,
  Null,            // /dev/null, as cron jobs and scripts send it
  Full,            // /dev/full: every write fails
  ReaderGone,      // a pipe whose read end is closed
  NonBlockingPipe, // O_NONBLOCK, with `room` bytes left free
};

enum class Err { File, Terminal };

// The one terminal that stdin, stdout and stderr may be on. It is the
// program's controlling terminal, as at a shell prompt.
struct Terminal {
  // Unless raw, in the mode a shell leaves it in for a command: canonical
  // input with echo, and line feeds shown as CR LF. Raw shows the bytes as
  // written.
  bool raw = false;
  unsigned short columns = 0;
  unsigned short rows = 0;
};

enum class Sigpipe { Default, Ignored };

// What the working directory holds by the script's name.
enum class Script {
  None,
  Executable,    // the script, ready to run
  NotExecutable, // the script, its execute bits off
  Directory,     // an empty directory
};

enum class Jail {
  None,
  // Stopped at any call but those that act on the program itself and on
  // the descriptors it was handed (jail.hpp).
  Seccomp,
  // A root directory holding nothing but the executable.
  EmptyRoot,
};

struct Situation {
  const char *name;
  std::vector<std::string> argv = {"dorvenquil"};
  std::vector<std::string> env = kPlainEnvironment;
  In in = In::Null;
  std::string_view input = ""; // for In::File, In::Pipe and In::Terminal
  Out out = Out::Pipe;
  std::size_t room = 0; // for Out::NonBlockingPipe
  Err err = Err::File;
  Terminal terminal = {};
  Sigpipe sigpipe = Sigpipe::Default;
  Script script = Script::None;
  Jail jail = Jail::None;
  // What the user sees: what stdout received after anything it held before,
  // and how the process ends; what the next reader of stdin finds.
  std::string_view sees = kNotice;
  std::string_view ends = "exited 0";
  std::string_view next_reader_finds = "";
};

// Test names and failure messages show a situation by its name.
inline void PrintTo(const Situation &s, std::ostream *os) { *os << s.name; }

// An argv of "dorvenquil" and then `count` copies of `arg`.
std::vector<std::string> dorvenquil_with_copies(const std::string &arg,
                                                std::size_t count);

// The plain environment with one variable added, or put in place of the
// plain one of that name.
std::vector<std::string> plain_environment_with(const std::string &variable);

// The whole of a file; empty if it cannot be read.
std::string slurp(const std::filesystem::path &path);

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
  std::string ended; // "exited N", "killed by SIGNAME", or that it hung
  // What stdout received after what it held before: the pipe's or the
  // file's new bytes, or all the terminal showed when stdout is on it.
  std::string out;
  bool out_kept_what_it_held = true;
  std::string err; // what stderr received, when it is a file
  // What the terminal showed while stdout was elsewhere: whatever the
  // program writes, a user sees it somewhere.
  std::string screen_with_stdout_elsewhere;
  std::string left_for_next_reader; // of stdin
  bool script_ran = false;
  Surroundings before;
  Surroundings after;
};

// What start() throws where the machine refuses a privilege that the
// situation needs: what was refused, and the usual cause.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs the executable under test in the situation; a program that has not
// ended within a few seconds is killed and reported as hung.
Seen start(const Situation &s);

// The same with another executable, for the harness's own tests.
Seen start(const Situation &s, const std::string &executable);
