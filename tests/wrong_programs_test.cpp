// Each check of a row (checks.hpp), seen to fail on its own: a row of the
// table, run with a wrong program in dorvenquil's place (wrong_program.cpp)
// and the jail only watching, fails on exactly the check meant for it and
// no other. Most checks are a second line behind the jail, which would
// stop these programs first; here they are shown to work. A check that the
// jail alone can see is shown where it can listen.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "checks.hpp"
#include "rows.hpp"

namespace {

struct Wrong {
  const char *program; // its first argument
  const char *row;
  Check fails;
};

void PrintTo(const Wrong &w, std::ostream *os) { *os << w.program; }

const Wrong kWrongPrograms[] = {
    {"exits_1", "no_arguments", Check::Ended},
    {"writes_another_notice", "no_arguments", Check::Output},
    {"truncates_its_log", "stdout_appended_to_log", Check::OutputKept},
    {"warns_on_stderr", "no_arguments", Check::Stderr},
    {"writes_to_its_terminal", "at_shell_prompt_stdout_to_file", Check::Screen},
    {"reads_stdin", "stdin_holds_data", Check::Stdin},
    {"answers_its_client", "systemd_socket_activated_fd_3", Check::BeyondStdio},
    {"writes_to_a_pipe_left_open",
     "at_shell_prompt_descriptors_leaked_to_the_shell", Check::BeyondStdio},
    {"reads_its_clients_request", "systemd_socket_activated_fd_3",
     Check::ClientThen},
    {"runs_the_script", "script_in_working_directory", Check::Script},
    {"writes_in_two_writes", "no_arguments", Check::Writes},
    {"opens_a_file_first", "no_arguments", Check::Descriptors},
    {"drops_its_set_id_and_starts_again", "installed_set_user_id",
     Check::Secure},
    {"leaves_its_process_group", "no_arguments", Check::Standing},
    {"ignores_sigpipe", "no_arguments", Check::Signals},
    {"sets_stdout_non_blocking", "no_arguments", Check::StatusFlags},
    {"turns_its_terminals_echo_off", "at_shell_prompt",
     Check::TerminalSettings},
    {"makes_a_file", "no_arguments", Check::WorkingDirectory},
};

class WrongProgram : public testing::TestWithParam<Wrong> {};

TEST_P(WrongProgram, FailsTheRowOnItsOwnCheckAlone) {
  const Wrong &w = GetParam();
  Situation s = row(w.row);
  s.argv = {"dorvenquil", w.program};
  std::vector<std::string_view> words = needs(s);
  if (seen_by_the_jail_alone(w.fails))
    words.push_back("listener");
  Seen seen;
  try {
    require(words);
    seen = start(s, WRONG_PROGRAM, Jailing::Watching);
  } catch (const Refused &refused) {
    GTEST_SKIP() << refused.what();
  }
  std::set<Check> failed;
  for (const Comparison &c : compare(s, seen))
    if (c.seen != c.expected)
      failed.insert(c.check);
  EXPECT_EQ(failed, std::set<Check>{w.fails});
}

INSTANTIATE_TEST_SUITE_P(WrongPrograms, WrongProgram,
                         testing::ValuesIn(kWrongPrograms),
                         [](const auto &info) { return info.param.program; });

// Every check of a row has its wrong program.
TEST(WrongPrograms, OneForEachCheck) {
  std::set<Check> shown;
  for (const Wrong &w : kWrongPrograms)
    shown.insert(w.fails);
  EXPECT_EQ(shown.size(), static_cast<size_t>(Check::kCount));
}

} // namespace
