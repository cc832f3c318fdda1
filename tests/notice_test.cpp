// What the user sees when dorvenquil starts, in each situation it may start
// in. Every row states all the program is started with; whatever is not
// stated is as in the first row: argv "dorvenquil", the plain environment,
// stdin /dev/null, stdout a pipe, stderr a file, no terminal, default signal
// dispositions, nothing by the script's name. A terminal, where a row has
// one, is 0 by 0 unless sized.
//
// In every row the program must also leave what it was handed as it found
// it: the open files' status flags, the terminal's settings and size, the
// working directory's entries. A row that needs what the machine refuses
// (an empty root where neither chroot nor a user namespace is allowed) is
// skipped, and says why.
#include <gtest/gtest.h>

#include "start.hpp"

namespace {

const std::vector<std::string> kLocaleEnvironment = {
    "PATH=/usr/bin:/bin", "LANG=de_DE.UTF-8", "LC_ALL=de_DE.UTF-8",
    "MUSL_LOCPATH=/usr/share/i18n/locales/musl"};

const Situation kSituations[] = {
    {.name = "no_arguments"},
    // The first argument, as people spell a request for help or a version.
    {.name = "first_argument_h", .argv = {"dorvenquil", "-h"}},
    {.name = "first_argument_help", .argv = {"dorvenquil", "--help"}},
    {.name = "first_argument_v", .argv = {"dorvenquil", "-v"}},
    {.name = "first_argument_V", .argv = {"dorvenquil", "-V"}},
    {.name = "first_argument_version", .argv = {"dorvenquil", "--version"}},
    {.name = "first_argument_question_mark", .argv = {"dorvenquil", "-?"}},
    {.name = "first_argument_help_word", .argv = {"dorvenquil", "help"}},
    {.name = "first_argument_i", .argv = {"dorvenquil", "-i"}},
    {.name = "mixed_arguments",
     .argv = {"dorvenquil", "-i", "--help", "-h", "--", "update", "",
              "two words", "-v"}},
    {.name = "ten_thousand_arguments",
     .argv = dorvenquil_with_copies("-i", 10000)},
    {.name = "started_under_another_name", .argv = {"fwupdate"}},
    // As cron, a systemd unit or "$(command -v dorvenquil)" start it, and
    // as from the build tree.
    {.name = "started_by_full_path",
     .argv = {"/usr/local/bin/dorvenquil"},
     .env = {"HOME=/root", "LOGNAME=root", "PATH=/usr/bin:/bin",
             "SHELL=/bin/sh"}},
    {.name = "started_by_relative_path", .argv = {"build/dorvenquil"}},
    // Linux 5.18 and later hand the program one empty argument instead.
    {.name = "empty_argv", .argv = {}},

    {.name = "empty_environment", .env = {}},
    {.name = "odd_environment",
     .env = {"LANG=xx_XX.UTF-8", "LC_ALL=xx_XX.UTF-8", "POSIXLY_CORRECT=1",
             "LD_PRELOAD=/nonexistent/libmissing.so"}},

    {.name = "stdin_holds_data",
     .in = In::File,
     .input = "-i\nyes\n",
     .next_reader_finds = "-i\nyes\n"},
    // `yes | dorvenquil`, or `producer | { dorvenquil; consumer; }`.
    {.name = "stdin_pipe_writer_still_open",
     .in = In::Pipe,
     .input = "y\ny\ny\n",
     .next_reader_finds = "y\ny\ny\n"},
    {.name = "stdin_closed", .in = In::Closed},

    {.name = "stdout_regular_file", .out = Out::File},
    // `dorvenquil >> log` and `{ date; dorvenquil; } > log`: the notice
    // follows the earlier output, which stays as it was.
    {.name = "stdout_appended_to_log", .out = Out::AppendedLog},
    {.name = "stdout_after_earlier_output", .out = Out::AfterEarlierOutput},
    {.name = "stdout_closed", .out = Out::Closed, .sees = ""},
    {.name = "stdout_dev_null", .out = Out::Null, .sees = ""},
    {.name = "stdout_device_full", .out = Out::Full, .sees = ""},
    {.name = "stdout_reader_gone",
     .out = Out::ReaderGone,
     .sees = "",
     .ends = "killed by SIGPIPE"},
    {.name = "stdout_reader_gone_sigpipe_ignored",
     .out = Out::ReaderGone,
     .sigpipe = Sigpipe::Ignored,
     .sees = ""},
    // More room than the first line needs, and one byte too little for the
    // notice: all of it or nothing, never a fragment, wherever it is split.
    {.name = "stdout_non_blocking_room_for_50",
     .out = Out::NonBlockingPipe,
     .room = 50,
     .sees = ""},
    {.name = "stdout_non_blocking_room_for_105",
     .out = Out::NonBlockingPipe,
     .room = 105,
     .sees = ""},
    {.name = "stdout_non_blocking_room_for_106",
     .out = Out::NonBlockingPipe,
     .room = 106},

    {.name = "stdout_terminal",
     .out = Out::Terminal,
     .terminal = {.raw = true}},
    // At a shell prompt: one terminal on stdin, stdout and stderr.
    {.name = "at_shell_prompt",
     .in = In::Terminal,
     .out = Out::Terminal,
     .err = Err::Terminal,
     .sees = kNoticeOnScreen},
    {.name = "at_shell_prompt_keys_typed_ahead",
     .in = In::Terminal,
     .input = "ls -l\n",
     .out = Out::Terminal,
     .err = Err::Terminal,
     .sees = kNoticeOnScreen,
     .next_reader_finds = "ls -l\n"},
    {.name = "at_shell_prompt_80_columns",
     .in = In::Terminal,
     .out = Out::Terminal,
     .err = Err::Terminal,
     .terminal = {.columns = 80, .rows = 24},
     .sees = kNoticeOnScreen},
    {.name = "at_shell_prompt_40_columns",
     .in = In::Terminal,
     .out = Out::Terminal,
     .err = Err::Terminal,
     .terminal = {.columns = 40, .rows = 24},
     .sees = kNoticeOnScreen},
    // At a shell prompt with stdout sent elsewhere: `> out.txt`,
    // `> /dev/full`, `>&-`. The terminal shows nothing.
    {.name = "at_shell_prompt_stdout_to_file",
     .in = In::Terminal,
     .out = Out::File,
     .err = Err::Terminal,
     .terminal = {.columns = 80, .rows = 24}},
    {.name = "at_shell_prompt_stdout_to_device_full",
     .in = In::Terminal,
     .out = Out::Full,
     .err = Err::Terminal,
     .terminal = {.columns = 80, .rows = 24},
     .sees = ""},
    {.name = "at_shell_prompt_stdout_closed",
     .in = In::Terminal,
     .out = Out::Closed,
     .err = Err::Terminal,
     .terminal = {.columns = 80, .rows = 24},
     .sees = ""},

    // The script is neither looked for nor run, made executable, nor
    // replaced, whatever stands by its name.
    {.name = "script_in_working_directory", .script = Script::Executable},
    {.name = "script_in_working_directory_with_option_i",
     .argv = {"dorvenquil", "-i"},
     .script = Script::Executable},
    {.name = "script_not_executable", .script = Script::NotExecutable},
    {.name = "script_name_is_a_directory", .script = Script::Directory},

    // Variables that tools honour for their output, each with a value that
    // would change a tool's: in a pipe, and at a shell prompt.
    {.name = "COLUMNS_20", .env = plain_environment_with("COLUMNS=20")},
    {.name = "at_shell_prompt_COLUMNS_20",
     .env = plain_environment_with("COLUMNS=20"),
     .in = In::Terminal,
     .out = Out::Terminal,
     .err = Err::Terminal,
     .sees = kNoticeOnScreen},
    {.name = "LINES_2", .env = plain_environment_with("LINES=2")},
    {.name = "at_shell_prompt_LINES_2",
     .env = plain_environment_with("LINES=2"),
     .in = In::Terminal,
     .out = Out::Terminal,
     .err = Err::Terminal,
     .sees = kNoticeOnScreen},
    {.name = "NO_COLOR", .env = plain_environment_with("NO_COLOR=1")},
    {.name = "at_shell_prompt_NO_COLOR",
     .env = plain_environment_with("NO_COLOR=1"),
     .in = In::Terminal,
     .out = Out::Terminal,
     .err = Err::Terminal,
     .sees = kNoticeOnScreen},
    {.name = "FORCE_COLOR", .env = plain_environment_with("FORCE_COLOR=3")},
    {.name = "at_shell_prompt_FORCE_COLOR",
     .env = plain_environment_with("FORCE_COLOR=3"),
     .in = In::Terminal,
     .out = Out::Terminal,
     .err = Err::Terminal,
     .sees = kNoticeOnScreen},
    {.name = "CLICOLOR", .env = plain_environment_with("CLICOLOR=1")},
    {.name = "at_shell_prompt_CLICOLOR",
     .env = plain_environment_with("CLICOLOR=1"),
     .in = In::Terminal,
     .out = Out::Terminal,
     .err = Err::Terminal,
     .sees = kNoticeOnScreen},
    {.name = "CLICOLOR_FORCE",
     .env = plain_environment_with("CLICOLOR_FORCE=1")},
    {.name = "at_shell_prompt_CLICOLOR_FORCE",
     .env = plain_environment_with("CLICOLOR_FORCE=1"),
     .in = In::Terminal,
     .out = Out::Terminal,
     .err = Err::Terminal,
     .sees = kNoticeOnScreen},
    {.name = "TERM_dumb", .env = plain_environment_with("TERM=dumb")},
    {.name = "at_shell_prompt_TERM_dumb",
     .env = plain_environment_with("TERM=dumb"),
     .in = In::Terminal,
     .out = Out::Terminal,
     .err = Err::Terminal,
     .sees = kNoticeOnScreen},
    // A pager that would turn the notice upside down.
    {.name = "PAGER", .env = plain_environment_with("PAGER=tac")},
    {.name = "at_shell_prompt_PAGER",
     .env = plain_environment_with("PAGER=tac"),
     .in = In::Terminal,
     .out = Out::Terminal,
     .err = Err::Terminal,
     .sees = kNoticeOnScreen},
    {.name = "LESS", .env = plain_environment_with("LESS=-N")},
    {.name = "at_shell_prompt_LESS",
     .env = plain_environment_with("LESS=-N"),
     .in = In::Terminal,
     .out = Out::Terminal,
     .err = Err::Terminal,
     .sees = kNoticeOnScreen},

    // Jailed: stopped at any call but those on itself and on the
    // descriptors it was handed. With a locale named, so that loading one
    // means opening a file; in a pipe, into a device that may be a terminal
    // and is not, and at a shell prompt: a program may do in each what it
    // does not in the others.
    {.name = "jailed", .env = kLocaleEnvironment, .jail = Jail::Seccomp},
    {.name = "jailed_stdout_dev_null",
     .env = kLocaleEnvironment,
     .out = Out::Null,
     .jail = Jail::Seccomp,
     .sees = ""},
    {.name = "jailed_at_shell_prompt",
     .env = kLocaleEnvironment,
     .in = In::Terminal,
     .out = Out::Terminal,
     .err = Err::Terminal,
     .terminal = {.columns = 80, .rows = 24},
     .jail = Jail::Seccomp,
     .sees = kNoticeOnScreen},
    {.name = "empty_root_directory", .jail = Jail::EmptyRoot},
};

class Started : public testing::TestWithParam<Situation> {};

TEST_P(Started, TheUserSeesWhatTheRowSays) {
  const Situation &s = GetParam();
  Seen seen;
  try {
    seen = start(s);
  } catch (const Refused &refused) {
    GTEST_SKIP() << refused.what();
  }

  EXPECT_EQ(seen.ended, s.ends);
  EXPECT_EQ(seen.out, s.sees);
  EXPECT_TRUE(seen.out_kept_what_it_held)
      << "what stdout held before the run was lost or changed";
  EXPECT_EQ(seen.err, "") << "stderr received something";
  EXPECT_EQ(seen.screen_with_stdout_elsewhere, "")
      << "the terminal showed something though stdout was elsewhere";
  EXPECT_EQ(seen.left_for_next_reader, s.next_reader_finds)
      << "standard input was read or discarded";
  EXPECT_FALSE(seen.script_ran);

  // What it leaves behind: everything as it was.
  EXPECT_EQ(seen.after.status_flags, seen.before.status_flags)
      << "the flags of the open files behind fd 0, 1, 2 changed";
  EXPECT_EQ(seen.after.terminal, seen.before.terminal)
      << "the terminal's settings or size changed";
  EXPECT_EQ(seen.after.working_directory, seen.before.working_directory)
      << "the working directory changed";
}

INSTANTIATE_TEST_SUITE_P(Situations, Started, testing::ValuesIn(kSituations),
                         [](const auto &info) { return info.param.name; });

} // namespace
