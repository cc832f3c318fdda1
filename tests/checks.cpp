/*
 * Turns a run's observations into one Comparison per check, pairing the text seen with the text
 * the row leads one to expect, plus what a mismatch means. The helpers write the row's
 * expectations in the same words the jail's listener reports: descriptors handed over, standing in
 * the session, signal names, and status flags. Most expectations come from the row itself. Status
 * flags, terminal settings and the working directory are compared against their own state before
 * the run. Checks only the listener can see are removed when it did not listen.
 */
#include "checks.hpp"

#include <string.h>

#include <algorithm>
#include <sstream>

namespace {

// The descriptors a row hands the program: 0, 1 and 2, but those closed, a
// connection passed as 3, and those left open.
std::string handed(const Situation &s) {
  // Descriptor 2 is always listed. With stdin closed, stdout open and no connection this yields "1
  // 2".
  std::string fds = std::string(s.stdio.in == In::Closed ? "" : "0 ") +
                    (s.stdio.out == Out::Closed ? "" : "1 ") + "2";
  // The connection appears as 3 only when stdout is not itself the connection.
  if (s.connection != Connection::None && s.stdio.out != Out::Connection)
    fds += " 3";
  for (const auto &[fd, left] : s.left_open)
    fds.append(" ").append(std::to_string(fd));
  return fds;
}

// Where a row has the program stand among the processes of its session, as
// Listened::standing says it.
std::string standing(const Situation &s) {
  // The terminal wording varies only for the script, container-shell, session-leader and
  // container-init starts. The other cases always name the foreground or background.
  const std::string terminal =
      has_terminal(s) ? "in the foreground" : "no terminal";
  switch (s.started_as) {
  case StartedAs::ByAScript:
  case StartedAs::ByAContainersShell:
    return "its parent leads its session, its parent its group, " + terminal;
  case StartedAs::AtAPrompt:
    return "its parent leads its session, it its group, in the foreground";
  case StartedAs::BackgroundJob:
    return "its parent leads its session, it its group, in the background";
  case StartedAs::ByAForegroundJob:
    return "another leads its session, its parent its group, in the "
           "foreground";
  case StartedAs::ByAForegroundJobsScript:
  case StartedAs::ByDpkgUnderApt:
    return "another leads its session, another its group, in the foreground";
  case StartedAs::ByTimeoutInAScript:
    return "another leads its session, its parent its group, in the "
           "background";
  case StartedAs::SessionLeader:
    return "it leads its session, it its group, " + terminal;
  case StartedAs::ContainerInit:
    return "it leads its session, it its group, " + terminal + ", PID 1";
  }
  // Reached only for a value outside the enum's listed cases.
  return "";
}

std::string yes_no(bool b) { return b ? "yes" : "no"; }

// Signals by name, in order: "none", or "SIGHUP SIGPIPE 32".
std::string names(std::vector<int> signals) {
  // Sorted so that the listener's order and the row's order cannot make equal sets differ. Numbers
  // without an abbreviation are printed bare, as in the "32" of "SIGHUP SIGPIPE 32".
  std::sort(signals.begin(), signals.end());
  std::string text;
  for (int sig : signals) {
    if (!text.empty())
      text += ' ';
    if (const char *abbrev = sigabbrev_np(sig))
      text.append("SIG").append(abbrev);
    else
      text += std::to_string(sig);
  }
  return text.empty() ? "none" : text;
}

// The status flags of each descriptor, as "fd: flags" a line, in octal.
std::string flags(const std::map<int, int> &status_flags) {
  std::ostringstream text;
  // Flags are printed in octal so each bit group reads directly, e.g. 02001 for descriptor 1
  // prints "1: 2001".
  for (const auto &[fd, flags] : status_flags)
    text << fd << ": " << std::oct << flags << std::dec << '\n';
  return text.str();
}

} // namespace

void PrintTo(Check check, std::ostream *os) {
  // Indexed by the enum's value, so the order must match Check. The static_assert catches only a
  // change in count, not a reordering.
  static const char *const names[] = {
      "Ended",           "Output",  "OutputKept",  "Stderr",
      "Screen",          "Stdin",   "BeyondStdio", "ClientThen",
      "Script",          "Writes",  "Descriptors", "Secure",
      "Standing",        "Signals", "StatusFlags", "TerminalSettings",
      "WorkingDirectory"};
  static_assert(std::size(names) == static_cast<size_t>(Check::kCount));
  *os << names[static_cast<size_t>(check)];
}

bool seen_by_the_jail_alone(Check check) {
  return check == Check::Writes || check == Check::Descriptors ||
         check == Check::Secure || check == Check::Standing ||
         check == Check::Signals;
}

std::vector<Comparison> compare(const Situation &s, const Seen &seen) {
  std::string output(s.output);
  // The caller's failed write is appended in brackets only when there was one, so a clean run
  // compares just stdout with the row's output.
  std::vector<Comparison> all = {
      {Check::Ended, seen.ended, std::string(s.ended), "how it ended"},
      {Check::Output,
       seen.output + (seen.caller_write_failed.empty()
                          ? ""
                          : "[the caller's write then failed: " +
                                seen.caller_write_failed + "]"),
       output, "what stdout received, and then the caller's write"},
      {Check::OutputKept, yes_no(seen.output_kept_what_it_held), "yes",
       "whether stdout kept what it held before the run"},
      {Check::Stderr, seen.err, "", "what stderr received"},
      {Check::Screen, seen.screen_with_stdout_elsewhere, "",
       "what the terminal showed though stdout was elsewhere"},
      {Check::Stdin, seen.left_on_stdin, std::string(s.left_on_stdin),
       "what stdin kept for its next reader"},
      {Check::BeyondStdio, seen.sent_beyond_stdio, "",
       "what a descriptor past 2 received: a connection passed as 3, a pipe "
       "left open"},
      {Check::ClientThen, seen.client_then, std::string(s.client_then),
       "how the connection ended, as its client read it"},
      {Check::Script, yes_no(seen.script_ran), "no", "whether the script ran"},
  };
  // Without a listener a default Listened fills these rows so the list can be built; the rows are
  // erased below.
  const Listened jail = seen.jail_saw.value_or(Listened{});
  all.push_back({Check::Writes, std::to_string(jail.writes), "1",
                 "its writes to stdout: the notice must leave in one"});
  all.push_back({Check::Descriptors, jail.descriptors, handed(s),
                 "the descriptors open at its write"});
  // Expects "1" for every installation but Plain, and "0" for Plain.
  all.push_back({Check::Secure, std::to_string(jail.secure),
                 std::to_string(s.installed != Installed::Plain),
                 "AT_SECURE, as the kernel marked its start"});
  all.push_back({Check::Standing, jail.standing, standing(s),
                 "where it stood among the processes of its session"});
  all.push_back(
      {Check::Signals,
       "ignored " + names(jail.ignored) + ", blocked " + names(jail.blocked),
       "ignored " + names(s.ignored) + ", blocked none",
       "the signals ignored and blocked at its write"});
  // These last three compare after with before: the program must leave the flags, the terminal and
  // the directory as it found them.
  all.push_back({Check::StatusFlags, flags(seen.after.status_flags),
                 flags(seen.before.status_flags),
                 "the status flags of the open files it was handed"});
  all.push_back({Check::TerminalSettings, seen.after.terminal,
                 seen.before.terminal, "the terminal's settings and size"});
  all.push_back({Check::WorkingDirectory, seen.after.working_directory,
                 seen.before.working_directory,
                 "the working directory's entries"});
  if (!seen.jail_saw)
    std::erase_if(all, [](const Comparison &c) {
      return seen_by_the_jail_alone(c.check);
    });
  return all;
}
