// Starting a program in a situation (situation.hpp), and what came of it.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "jail.hpp"
#include "refusals.hpp"
#include "situation.hpp"
#include "streams.hpp"

// What a run may change and leave behind, taken before and after it.
struct Surroundings {
  // The file status flags of the open file behind each descriptor the
  // program was handed, which it shares with whoever handed them over.
  std::map<int, int> status_flags;
  // All the terminal's settings and its window size; empty without one.
  std::string terminal;
  // Each entry of the working directory: name, type, mode, owner, contents.
  std::string working_directory;
};

// What came of a run: what stdout, stderr and a client received
// (Received), and besides:
struct Seen : Received {
  // "exited N", "killed by SIGNAME", "stopped by SIGNAME", how the jail
  // stopped it, or that it hung or spent its CPU budget
  std::string ended;
  std::string caller_write_failed; // the error of the caller's write, if any
  // What the terminal showed while stdout was elsewhere: whatever the
  // program writes, a user sees it somewhere.
  std::string screen_with_stdout_elsewhere;
  std::string left_on_stdin; // what the next reader of stdin finds
  bool script_ran = false;
  // What the jail saw of it, where it could listen; otherwise why not.
  std::optional<Listened> jail_saw;
  std::string not_seen_because;
  Surroundings before;
  Surroundings after;
};

// How a run ends that spent its budget of CPU time: a program that spins is
// killed then, as one that blocks is once it has run a few seconds.
extern const std::string kOverItsCpuBudget;

// Runs the executable under test in the situation; a program that has not
// ended within a few seconds is killed and reported as hung. Throws Refused
// where the machine refuses what the situation needs.
Seen start(const Situation &s);

// The same with another executable, for the harness's own tests, held by
// the jail as they say.
Seen start(const Situation &s, const std::string &executable,
           Jailing jailing = Jailing::Stopping);
