// The program's environment: the plain one, the stand-ins a row's
// variables may hold for what is known only once the situation is made,
// and their expansion.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

// The environment of every situation that states no other.
inline const std::vector<std::string> kPlainEnvironment = {
    "PATH=/usr/local/bin:/usr/bin:/bin",
    "HOME=/nonexistent",
    "TERM=xterm-256color",
    "LANG=C.UTF-8",
};

// Stand-ins, within a variable's value, for what is known only once the
// situation is made: the program's own pid as it sees it (systemd's
// LISTEN_PID), the device and inode of its stdout, in decimal
// (JOURNAL_STREAM), its working directory (PWD, HOME), its terminal's name
// (SSH_TTY), and the port its client connected from (REMOTE_PORT).
inline constexpr std::string_view kItsPid = "{its pid}";
inline constexpr std::string_view kItsStdout = "{its stdout's device:inode}";
inline constexpr std::string_view kItsWorkingDirectory = "{its cwd}";
inline constexpr std::string_view kItsTerminal = "{its terminal}";
inline constexpr std::string_view kItsClientPort = "{its client's port}";

// Writes a number in decimal at `at`, and returns where it ends; only
// stores, as a child between fork and exec may.
char *write_decimal(char *at, long long value);

// What the stand-ins stand for but the pid, known before fork.
struct KnownBeforeFork {
  std::string working_directory;
  int stdout_fd = -1;
  int terminal_master = -1; // -1 where there is no terminal
  int client_port = 0;
};

// The environment as execve takes it. kItsPid, which must end its
// variable, is room for the pid, which the child writes there.
class Environment {
public:
  Environment(std::vector<std::string> variables, const KnownBeforeFork &known);
  // Moved, the vectors keep their strings where they are, and so envp.
  Environment(Environment &&) = default;

  char *const *envp() const { return envp_.data(); }
  // In the child, only system calls: writes its pid, as it sees it, into
  // every variable that stands in for it.
  void write_pid(pid_t pid) const;

private:
  std::vector<std::string> variables_;
  std::vector<char *> envp_;
  std::vector<char *> pid_rooms_;
};
