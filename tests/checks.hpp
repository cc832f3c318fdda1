// The checks of a row: what the user sees of a run, and what the program
// leaves behind, each against what the row says. The table's test makes
// every check of every row; the wrong programs' test shows each failing on
// its own.
//
// The jail (jail.hpp) stops every call that could make most of them fail
// before the check sees anything: a write anywhere but stdout (stderr, the
// terminal behind stdin, a client's connection, a pipe left open), a read
// of stdin or of a connection, changing a file's flags, the terminal's
// settings or the working directory, seeking, starting the script, opening
// a descriptor, leaving its session or group, ignoring or blocking a
// signal. Those checks are a second line. Only a run shows the others: how the
// program ended and what stdout received (the jail lets exit_group and the
// writes to stdout go on, whatever they carry), how many writes it made, and
// whether its start was marked secure.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "start.hpp"

enum class Check {
  Ended,            // how the process ended
  Output,           // what stdout received, and then the caller's write
  OutputKept,       // what stdout held before, kept
  Stderr,           // nothing on stderr
  Screen,           // nothing on the terminal while stdout is elsewhere
  Stdin,            // stdin left for its next reader
  BeyondStdio,      // nothing sent on a descriptor past 2
  ClientThen,       // how the connection ended, as its client read it
  Script,           // the script never ran
  Writes,           // the notice in one write (seen by the jail)
  Descriptors,      // only what the row hands it open at that write
  Secure,           // AT_SECURE, as the row installs it
  Standing,         // where it stands in its session
  Signals,          // the signals ignored and blocked, as the row says
  StatusFlags,      // the open files' flags as they were
  TerminalSettings, // the terminal's settings and size as they were
  WorkingDirectory, // the working directory's entries as they were
  kCount,
};

// Test output shows a check by its name.
void PrintTo(Check check, std::ostream *os);

// What a check compares: what was seen and what the row says, as text, and
// what a difference means.
struct Comparison {
  Check check;
  std::string seen;
  std::string expected;
  const char *means;
};

// Whether only the jail's listener can see what the check compares.
bool seen_by_the_jail_alone(Check check);

// Every check of the row that this run lets be made: those the jail alone
// sees only where it could listen.
std::vector<Comparison> compare(const Situation &s, const Seen &seen);
