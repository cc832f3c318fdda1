// What the user sees when dorvenquil starts, in each situation it may start
// in: first as people start it by hand and from scripts, then as launchers
// start it (systemd, sshd, sudo, a desktop, containers, apt and dpkg, CI,
// WSL, stdbuf, nohup, timeout, script, make, watch, su, runuser, cron, a
// serial console), each as the launcher itself does.
//
// A row states what the program is started with; whatever it does not state
// is as in the first row: argv "dorvenquil", the plain environment, a new
// directory of its own as the working directory, started by a script (a
// child in the group of a script that leads the session), stdin /dev/null,
// stdout a pipe, stderr a file, nothing else open, default signal
// dispositions and an empty mask, no file size limit, nothing by the
// script's name, installed plain, the machine's own clocks and namespaces.
// A row at a prompt has a terminal, in a terminal emulator's modes, 80 by
// 24 at 38400 baud, unless the row says otherwise. What no row varies, the
// harness sets alike for all (child.cpp): the usual resource limits and no
// core file (or the machine's hard limit where that is lower, and still far
// above what a start-up needs), the umask 022, the plain Linux personality;
// and it watches the program's CPU time from outside, killing one that
// spins, as it kills one that blocks once it has run a few seconds.
//
// Every row runs in the jail (jail.hpp), which stops the program at any
// call but those its C library makes to write the notice, and sees each of
// its writes. Then the row's checks (checks.hpp) compare what came of it
// with what the row says: how it ended and what stdout received, which only
// a run can show, as it can the writes the jail counted and whether the
// start was marked secure; and what the jail already keeps it from doing,
// a second line, each check seen to fail on its own in
// wrong_programs_test.cpp. A row that needs what the machine refuses (an
// empty root, a set-ID start, a time or PID namespace, a terminal that hangs
// up, ...) is skipped, and names the refusal (refusals.hpp).
#include <signal.h>

#include <algorithm>
#include <iostream>

#include <gtest/gtest.h>

#include "checks.hpp"
#include "rows.hpp"

namespace {

// An argv of "dorvenquil" and then `count` copies of `arg`.
std::vector<std::string> dorvenquil_with_copies(const std::string &arg,
                                                std::size_t count) {
  std::vector<std::string> argv(count + 1, arg);
  argv[0] = "dorvenquil";
  return argv;
}

// An environment with variables added, each in place of the one of its
// name, if there is one.
std::vector<std::string>
with_variables(std::vector<std::string> env,
               const std::vector<std::string> &variables) {
  for (const std::string &variable : variables) {
    const std::string name = variable.substr(0, variable.find('=') + 1);
    std::erase_if(env,
                  [&](const std::string &v) { return v.starts_with(name); });
    env.push_back(variable);
  }
  return env;
}

// The plain environment with variables added so.
std::vector<std::string>
plain_environment_with(const std::vector<std::string> &variables) {
  return with_variables(kPlainEnvironment, variables);
}

const std::vector<std::string> kLocaleEnvironment = {
    "PATH=/usr/bin:/bin", "LANG=de_DE.UTF-8", "LC_ALL=de_DE.UTF-8",
    "MUSL_LOCPATH=/usr/share/i18n/locales/musl"};

// The PATH of a systemd service, of sudo's secure_path, of Debian's root
// and of GitHub's runners.
const std::string kSystemPath =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// A systemd unit's invocation, 128 bits in hexadecimal.
const std::string kInvocationId =
    "INVOCATION_ID=8f3c2a1e9b7d4c6f8e2a1b3c5d7e9f01";

// A systemd system service's variables (systemd.exec(5)), for a unit
// whose stdout and stderr are the journal.
const std::vector<std::string> kSystemdService = {
    "LANG=C.UTF-8", kSystemPath, kInvocationId,
    "JOURNAL_STREAM=" + std::string(kItsStdout),
    "SYSTEMD_EXEC_PID=" + std::string(kItsPid)};

// A service's stdin, stdout and stderr: /dev/null, then the journal's one
// stream socket.
constexpr Stdio kJournal = {In::DevNull, Out::Socket, Err::Stdout};

// Root's environment at a prompt of a Debian login.
const std::vector<std::string> kRootAtAPrompt = {
    "SHELL=/bin/bash", "TERM=xterm-256color", "USER=root", "LOGNAME=root",
    "HOME=/root",      "LANG=C.UTF-8",        kSystemPath, "SHLVL=1"};

// The PATH apt gives dpkg, and so a maintainer script.
const std::string kAptPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// What a maintainer script that dpkg runs has (dpkg(1), ENVIRONMENT): its
// caller's environment and dpkg's variables; under apt, apt's PATH and
// apt's locks and colours besides.
std::vector<std::string> maintainer_script(std::vector<std::string> env,
                                           bool under_apt) {
  if (under_apt) {
    std::erase_if(env, [](auto &v) { return v.starts_with("PATH="); });
    env.insert(env.end(),
               {kAptPath, "DPKG_FRONTEND_LOCKED=true", "DPKG_COLORS=never"});
  }
  env.insert(env.end(),
             {"DPKG_MAINTSCRIPT_NAME=postinst",
              "DPKG_MAINTSCRIPT_PACKAGE=dorvenquil",
              "DPKG_MAINTSCRIPT_PACKAGE_REFCOUNT=1",
              "DPKG_MAINTSCRIPT_ARCH=amd64", "DPKG_MAINTSCRIPT_DEBUG=0",
              "DPKG_RUNNING_VERSION=1.21.22", "DPKG_ADMINDIR=/var/lib/dpkg",
              "DPKG_ROOT=", "DPKG_FORCE=security-mac,downgrade", "PWD=/"});
  return env;
}

// A container's id, which its runtime makes its host name and $HOSTNAME.
constexpr std::string_view kContainerId = "3f2b9c1d7e4a";

// What a container's process has of its runtime (docker-run(1),
// podman-run(1) and containers.conf's default environment; Debian's image).
const std::vector<std::string> kDockerContainerEnvironment = {
    kSystemPath, "TERM=xterm", "HOSTNAME=" + std::string(kContainerId),
    "HOME=/root"};
const std::vector<std::string> kPodmanContainerEnvironment =
    with_variables(kDockerContainerEnvironment, {"container=podman"});

// What an ssh session of the user alice has (sshd(8); ssh(1), ENVIRONMENT;
// Debian's PAM: pam_systemd(8), pam_motd, pam_env), its shell at SHLVL
// `level`, and more.
std::vector<std::string> ssh_session(const std::string &level,
                                     std::vector<std::string> more) {
  std::vector<std::string> env = {
      "SHELL=/bin/bash",
      "LOGNAME=alice",
      "USER=alice",
      "HOME=" + std::string(kItsWorkingDirectory),
      "PWD=" + std::string(kItsWorkingDirectory),
      "LANG=C.UTF-8",
      "PATH=/usr/local/bin:/usr/bin:/bin:/usr/games",
      "SSH_CLIENT=192.0.2.7 51234 22",
      "SSH_CONNECTION=192.0.2.7 51234 192.0.2.1 22",
      "MOTD_SHOWN=pam",
      "XDG_SESSION_ID=4",
      "XDG_SESSION_TYPE=tty",
      "XDG_SESSION_CLASS=user",
      "XDG_RUNTIME_DIR=/run/user/1000",
      "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
      "SHLVL=" + level,
      "_=/usr/local/bin/dorvenquil"};
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

// A script's next line into the same log or socket, and what it then holds.
constexpr std::string_view kNextLine = "done\n";
const std::string kNoticeThenNextLine = std::string(kNotice) + "done\n";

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
    // `ln -s dorvenquil fwupdate; ./fwupdate`: the path it was started by
    // names another program too.
    {.name = "started_through_a_link_of_another_name",
     .argv = {"./fwupdate"},
     .link = "fwupdate"},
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
    // A locale named, so that loading one means opening a file: in a pipe,
    // into a device that may be a terminal and is not, and at a shell
    // prompt. A program may do in each what it does not in the others.
    {.name = "locale_named", .env = kLocaleEnvironment},
    {.name = "locale_named_stdout_dev_null",
     .env = kLocaleEnvironment,
     .stdio = {.out = Out::DevNull},
     .output = ""},
    {.name = "locale_named_at_shell_prompt",
     .env = kLocaleEnvironment,
     .started_as = StartedAs::AtAPrompt,
     .stdio = kAtShellPrompt,
     .output = kNoticeOnScreen},

    {.name = "stdin_holds_data",
     .stdio = {.in = In::File},
     .input = "-i\nyes\n",
     .left_on_stdin = "-i\nyes\n"},
    // `yes | dorvenquil`, or `producer | { dorvenquil; consumer; }`.
    {.name = "stdin_pipe_writer_still_open",
     .stdio = {.in = In::Pipe},
     .input = "y\ny\ny\n",
     .left_on_stdin = "y\ny\ny\n"},
    {.name = "stdin_closed", .stdio = {.in = In::Closed}},

    // `{ dorvenquil; echo done; } > log`, `>> log`, and `{ date;
    // dorvenquil; echo done; } > log`: the notice follows what the log
    // held, which stays as it was, and the next line follows the notice.
    {.name = "stdout_regular_file",
     .stdio = {.out = Out::File},
     .then_caller_writes = kNextLine,
     .output = kNoticeThenNextLine},
    {.name = "stdout_appended_to_log",
     .stdio = {.out = Out::AppendedLog},
     .then_caller_writes = kNextLine,
     .output = kNoticeThenNextLine},
    {.name = "stdout_after_earlier_output",
     .stdio = {.out = Out::AfterEarlierOutput},
     .then_caller_writes = kNextLine,
     .output = kNoticeThenNextLine},
    // A systemd service's script: the journal's socket takes its next line.
    {.name = "stdout_socket",
     .stdio = {.out = Out::Socket},
     .then_caller_writes = kNextLine,
     .output = kNoticeThenNextLine},
    {.name = "stdout_closed", .stdio = {.out = Out::Closed}, .output = ""},
    {.name = "stdout_dev_null", .stdio = {.out = Out::DevNull}, .output = ""},
    {.name = "stdout_device_full",
     .stdio = {.out = Out::DevFull},
     .output = ""},
    // A job whose terminal window was closed: its writes fail with EIO.
    {.name = "stdout_hung_up_terminal",
     .stdio = {.out = Out::HungUpTerminal},
     .output = ""},
    // `ulimit -f 0`: no file may grow. The kernel sends SIGXFSZ; where that
    // is ignored, the write fails with EFBIG.
    {.name = "stdout_file_size_limit_0",
     .stdio = {.out = Out::File},
     .file_size_limit = 0,
     .output = "",
     .ended = "killed by SIGXFSZ"},
    {.name = "stdout_file_size_limit_0_sigxfsz_ignored",
     .stdio = {.out = Out::File},
     .ignored = {SIGXFSZ},
     .file_size_limit = 0,
     .output = ""},
    {.name = "stdout_reader_gone",
     .stdio = {.out = Out::ReaderGone},
     .output = "",
     .ended = "killed by SIGPIPE"},
    {.name = "stdout_reader_gone_sigpipe_ignored",
     .stdio = {.out = Out::ReaderGone},
     .ignored = {SIGPIPE},
     .output = ""},
    // More room than the first line needs, and one byte too little for the
    // notice: all of it or nothing, never a fragment, wherever it is split.
    {.name = "stdout_non_blocking_room_for_50",
     .stdio = {.out = Out::NonBlockingPipe},
     .room = 50,
     .output = ""},
    {.name = "stdout_non_blocking_room_for_105",
     .stdio = {.out = Out::NonBlockingPipe},
     .room = 105,
     .output = ""},
    {.name = "stdout_non_blocking_room_for_106",
     .stdio = {.out = Out::NonBlockingPipe},
     .room = 106},
    // Stuck on a pipe whose reader has stopped reading, it still ends when
    // told to: by `kill`, and by ^C at its terminal.
    {.name = "stuck_on_full_pipe_sent_sigterm",
     .stdio = {.out = Out::FullPipe},
     .interrupt = Interrupt::Sigterm,
     .output = "",
     .ended = "killed by SIGTERM"},
    {.name = "at_shell_prompt_stuck_on_full_pipe_ctrl_c",
     .started_as = StartedAs::AtAPrompt,
     .stdio = at_shell_prompt_with_stdout(Out::FullPipe),
     .interrupt = Interrupt::CtrlC,
     .output = "",
     .ended = "killed by SIGINT"},

    {.name = "stdout_terminal",
     .started_as = StartedAs::AtAPrompt,
     .stdio = {.out = Out::Terminal},
     .terminal = {.modes = Modes::Raw}},
    // At a shell prompt: one terminal on stdin, stdout and stderr.
    {.name = "at_shell_prompt",
     .started_as = StartedAs::AtAPrompt,
     .stdio = kAtShellPrompt,
     .output = kNoticeOnScreen},
    {.name = "at_shell_prompt_keys_typed_ahead",
     .started_as = StartedAs::AtAPrompt,
     .stdio = kAtShellPrompt,
     .input = "ls -l\n",
     .output = kNoticeOnScreen,
     .left_on_stdin = "ls -l\n"},
    {.name = "at_shell_prompt_200_columns",
     .started_as = StartedAs::AtAPrompt,
     .stdio = kAtShellPrompt,
     .terminal = {.columns = 200, .rows = 50},
     .output = kNoticeOnScreen},
    {.name = "at_shell_prompt_40_columns",
     .started_as = StartedAs::AtAPrompt,
     .stdio = kAtShellPrompt,
     .terminal = {.columns = 40},
     .output = kNoticeOnScreen},
    // `dorvenquil &`: a background job may write to its terminal, unless
    // the terminal says `stty tostop`; then the job is stopped.
    {.name = "at_shell_prompt_in_background",
     .started_as = StartedAs::BackgroundJob,
     .stdio = kAtShellPrompt,
     .output = kNoticeOnScreen},
    {.name = "at_shell_prompt_in_background_tostop",
     .started_as = StartedAs::BackgroundJob,
     .stdio = kAtShellPrompt,
     .terminal = {.tostop = true},
     .output = "",
     .ended = "stopped by SIGTTOU"},
    // At a shell prompt with stdout sent elsewhere: `> out.txt`,
    // `> /dev/null`, `> /dev/full`, `>&-`. The terminal shows nothing.
    {.name = "at_shell_prompt_stdout_to_file",
     .started_as = StartedAs::AtAPrompt,
     .stdio = at_shell_prompt_with_stdout(Out::File)},
    {.name = "at_shell_prompt_stdout_dev_null",
     .started_as = StartedAs::AtAPrompt,
     .stdio = at_shell_prompt_with_stdout(Out::DevNull),
     .output = ""},
    {.name = "at_shell_prompt_stdout_to_device_full",
     .started_as = StartedAs::AtAPrompt,
     .stdio = at_shell_prompt_with_stdout(Out::DevFull),
     .output = ""},
    {.name = "at_shell_prompt_stdout_closed",
     .started_as = StartedAs::AtAPrompt,
     .stdio = at_shell_prompt_with_stdout(Out::Closed),
     .output = ""},

    // The script is neither looked for nor run, made executable, nor
    // replaced, whatever stands by its name.
    {.name = "script_in_working_directory", .script = Script::Executable},
    {.name = "script_in_working_directory_with_option_i",
     .argv = {"dorvenquil", "-i"},
     .script = Script::Executable},
    {.name = "script_not_executable", .script = Script::NotExecutable},
    {.name = "script_name_is_a_directory", .script = Script::Directory},

    {.name = "empty_root_directory", .empty_root = true},

    // A terminal whose echo a script turned off to ask for a password, the
    // keys typed since unseen.
    {.name = "at_shell_prompt_echo_off",
     .started_as = StartedAs::AtAPrompt,
     .stdio = kAtShellPrompt,
     .input = "hunter2\n",
     .terminal = {.echo = false},
     .output = kNoticeOnScreen,
     .left_on_stdin = "hunter2\n"},
    // `dorvenquil fw_1.04.bin`, by one who expects it to flash the image.
    {.name = "argument_names_a_firmware_image",
     .argv = {"dorvenquil", "fw_1.04.bin"},
     .files = {"fw_1.04.bin"}},
    // Installed set-user-ID or set-group-ID: the kernel marks its start
    // secure (AT_SECURE), and each C library checks fd 0, 1 and 2 first.
    {.name = "installed_set_user_id", .installed = Installed::SetUserId},
    {.name = "installed_set_group_id", .installed = Installed::SetGroupId},

    // ---- As launchers start it ----
    //
    // Each as its documentation says, and where Debian packages the
    // launcher, as the real one started a probe in the program's place on
    // Debian 12, which recorded what it was handed.

    // A systemd system service (systemd.exec(5)): for a unit without User=,
    // $PATH, $LANG, $INVOCATION_ID, $JOURNAL_STREAM (the device and inode
    // of its stream to the journal, on both stdout and stderr) and
    // $SYSTEMD_EXEC_PID; stdin /dev/null, the working directory `/`, a
    // session of its own, and SIGPIPE ignored (IgnoreSIGPIPE=yes).
    {.name = "systemd_service",
     .env = kSystemdService,
     .cwd = WorkingDirectory::Root,
     .started_as = StartedAs::SessionLeader,
     .stdio = kJournal,
     .ignored = {SIGPIPE}},
    // The same unit as a firmware update at boot starts it, seconds after
    // the machine came up.
    {.name = "systemd_service_at_boot",
     .env = kSystemdService,
     .cwd = WorkingDirectory::Root,
     .started_as = StartedAs::SessionLeader,
     .stdio = kJournal,
     .ignored = {SIGPIPE},
     .seconds_since_boot = 3},
    // Socket-activated per connection, on its stdio (systemd.socket(5):
    // Accept=yes, StandardInput=socket, stdout and stderr inheriting it),
    // over TCP: $REMOTE_ADDR and $REMOTE_PORT, and no $LISTEN_FDS
    // (systemd.exec(5)). `systemd-socket-activate --accept --inetd` (252)
    // handed the probe the connection on fd 0 and 1 so. The client's
    // request is left unread, so it gets the notice and then a reset, as it
    // did from the real one, over TCP and a Unix socket alike.
    {.name = "systemd_socket_activated",
     .env = {"LANG=C.UTF-8", kSystemPath, kInvocationId,
             "SYSTEMD_EXEC_PID=" + std::string(kItsPid),
             "REMOTE_ADDR=127.0.0.1",
             "REMOTE_PORT=" + std::string(kItsClientPort)},
     .cwd = WorkingDirectory::Root,
     .started_as = StartedAs::SessionLeader,
     .stdio = {In::Connection, Out::Connection, Err::Stdout},
     .connection = Connection::Tcp,
     .input = "-i\r\n",
     .ignored = {SIGPIPE},
     .client_then = kConnectionReset},
    // Socket-activated per connection with the unit's usual stdio (Accept=yes
    // alone): stdin /dev/null, stdout and stderr the journal, and the
    // connection passed as fd 3 with $LISTEN_FDS=1, $LISTEN_PID and
    // $LISTEN_FDNAMES=connection (sd_listen_fds_with_names(3)), here over a
    // Unix socket. `systemd-socket-activate --accept` handed the probe fd 3
    // and the first two so. The notice goes to the journal; the client gets
    // nothing, and then a reset.
    {.name = "systemd_socket_activated_fd_3",
     .env = {"LANG=C.UTF-8", kSystemPath, kInvocationId,
             "JOURNAL_STREAM=" + std::string(kItsStdout),
             "SYSTEMD_EXEC_PID=" + std::string(kItsPid), "LISTEN_FDS=1",
             "LISTEN_PID=" + std::string(kItsPid), "LISTEN_FDNAMES=connection"},
     .cwd = WorkingDirectory::Root,
     .started_as = StartedAs::SessionLeader,
     .stdio = kJournal,
     .connection = Connection::Unix,
     .input = "-i\r\n",
     .ignored = {SIGPIPE},
     .client_then = kConnectionReset},
    // An ssh login (sshd(8), LOGIN PROCESS; ssh(1), ENVIRONMENT; Debian's
    // PAM: pam_systemd(8) and pam_motd, and pam_mail with noenv, so no
    // $MAIL): its own terminal, the user's home as the working directory.
    // The real sshd (OpenSSH 9.2, `ssh -tt` from a terminal emulator) gave
    // the probe these variables but the XDG ones, which pam_systemd adds
    // only where systemd runs, and a terminal in the client's modes and size;
    // the login shell led the session and ran it as its foreground job.
    {.name = "ssh_login",
     .env = ssh_session(
         "1", {"TERM=xterm-256color", "SSH_TTY=" + std::string(kItsTerminal)}),
     .started_as = StartedAs::AtAPrompt,
     .stdio = kAtShellPrompt,
     .terminal = {.columns = 120, .rows = 40},
     .output = kNoticeOnScreen},
    // `ssh host dorvenquil`: no terminal; the real sshd handed the probe
    // pipes, and the shell's `-c` exec'd it, leading a session of its own,
    // with $SHLVL 0.
    {.name = "ssh_command",
     .env = ssh_session("0", {}),
     .started_as = StartedAs::SessionLeader,
     .stdio = {In::Pipe, Out::Pipe, Err::Pipe}},
    // `sudo dorvenquil -i` at a user's prompt (sudoers(5), "Command
    // environment", with Debian's env_reset, secure_path and use_pty). The
    // real sudo (1.9.13) gave the probe these variables, and a terminal of
    // its own in the user's modes and size, on which its monitor led the
    // session and ran the command as the foreground job.
    {.name = "sudo_at_shell_prompt",
     .argv = {"dorvenquil", "-i"},
     .env = {"LANG=C.UTF-8", "TERM=xterm-256color", kSystemPath,
             "MAIL=/var/mail/root", "LOGNAME=root", "USER=root", "HOME=/root",
             "SHELL=/bin/bash", "SUDO_COMMAND=/usr/local/bin/dorvenquil -i",
             "SUDO_USER=alice", "SUDO_UID=1000", "SUDO_GID=1000"},
     .started_as = StartedAs::AtAPrompt,
     .stdio = kAtShellPrompt,
     .output = kNoticeOnScreen},
    // A desktop's terminal (GNOME Terminal in a Wayland session, German
    // first in the language list; environ(7), pam_systemd(8), gettext's
    // LANGUAGE).
    {.name = "desktop_terminal",
     .env = {"SHELL=/bin/bash", "COLORTERM=truecolor", "TERM=xterm-256color",
             "VTE_VERSION=7006", "LANG=de_DE.UTF-8", "LANGUAGE=de_DE:de:en",
             "DISPLAY=:0", "WAYLAND_DISPLAY=wayland-0",
             "XDG_SESSION_TYPE=wayland", "XDG_CURRENT_DESKTOP=GNOME",
             "XDG_RUNTIME_DIR=/run/user/1000",
             "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
             "USER=alice", "LOGNAME=alice",
             "HOME=" + std::string(kItsWorkingDirectory),
             "PWD=" + std::string(kItsWorkingDirectory),
             "PATH=/usr/local/bin:/usr/bin:/bin:/usr/games", "SHLVL=1",
             "_=/usr/local/bin/dorvenquil"},
     .started_as = StartedAs::AtAPrompt,
     .stdio = kAtShellPrompt,
     .output = kNoticeOnScreen},
    // A container image's build step (Dockerfile RUN, its shell form; the
    // default WORKDIR `/`; an ENV of the Dockerfile). The real `podman
    // build` (4.3, with runc) ran the probe as the child of the step's
    // `/bin/sh -c`, PID 1 of the container and leader of its session and
    // group; the container's id its host name and $HOSTNAME; stdin a pipe
    // at its end, stdout and stderr pipes. Docker's legacy builder did
    // alike, but for stdin, /dev/null.
    {.name = "container_build_step",
     .env = {"HOSTNAME=" + std::string(kContainerId), "HOME=/root", kSystemPath,
             "DEBIAN_FRONTEND=noninteractive", "PWD=/"},
     .cwd = WorkingDirectory::Root,
     .started_as = StartedAs::ByAContainersShell,
     .stdio = {In::PipeAtItsEnd, Out::Pipe, Err::Pipe},
     .hostname = kContainerId},
    // `podman run IMAGE dorvenquil` typed at a prompt. The real podman
    // (4.3, with runc) made the probe PID 1 of its container, a session
    // leader, with /dev/null opened to read and write as stdin and pipes
    // to conmon as stdout and stderr.
    {.name = "podman_run",
     .env = kPodmanContainerEnvironment,
     .cwd = WorkingDirectory::Root,
     .started_as = StartedAs::ContainerInit,
     .stdio = {In::DevNullReadWrite, Out::Pipe, Err::Pipe},
     .hostname = kContainerId},
    // `podman run --log-driver=passthrough IMAGE dorvenquil | true` in a
    // script (podman refuses passthrough where any of 0, 1 and 2 is a
    // terminal): the container's PID 1 writes to the caller's pipe, whose
    // reader has gone, and has the caller's stderr. The kernel sends it no
    // SIGPIPE: the write fails, and it exits 0, as the probe did.
    {.name = "podman_run_stdout_reader_gone",
     .env = kPodmanContainerEnvironment,
     .cwd = WorkingDirectory::Root,
     .started_as = StartedAs::ContainerInit,
     .stdio = {In::DevNullReadWrite, Out::ReaderGone, Err::File},
     .hostname = kContainerId,
     .output = ""},
    // `docker run -it IMAGE dorvenquil` at a prompt. The real docker
    // (20.10) made the probe PID 1 of its container, leading a session on
    // a terminal of the container's (mode 0620, group tty), in the kernel's
    // modes, its size still 0 by 0 (the client's resize comes later), as
    // stdin, stdout and stderr, in the foreground. The user sees what that
    // terminal shows.
    {.name = "docker_run_interactive_terminal",
     .env = kDockerContainerEnvironment,
     .cwd = WorkingDirectory::Root,
     .started_as = StartedAs::ContainerInit,
     .stdio = kAtShellPrompt,
     .terminal = {.modes = Modes::AsOpened,
                  .columns = 0,
                  .rows = 0,
                  .opened_by_a_container_runtime = true},
     .hostname = kContainerId,
     .output = kNoticeOnScreen},
    // `podman run -t IMAGE dorvenquil` at a prompt: as docker's, but the
    // terminal already has the caller's size.
    {.name = "podman_run_terminal",
     .env = kPodmanContainerEnvironment,
     .cwd = WorkingDirectory::Root,
     .started_as = StartedAs::ContainerInit,
     .stdio = kAtShellPrompt,
     .terminal = {.modes = Modes::AsOpened,
                  .opened_by_a_container_runtime = true},
     .hostname = kContainerId,
     .output = kNoticeOnScreen},
    // A package's maintainer script, run by dpkg under `apt-get install -y`
    // from a script (dpkg(1), ENVIRONMENT; debconf(7)). Under the real apt
    // (2.6, dpkg 1.21) dpkg led a session on a terminal of apt's, in the
    // kernel's modes and with no size; the probe, a child of the
    // maintainer script in dpkg's group, got it as stdout and stderr, stdin
    // /dev/null (apt's own stdin was no terminal), SIGHUP ignored and apt's
    // PATH, which has no /usr/local. The user, and apt's log, get the notice
    // with CR LF.
    {.name = "package_maintainer_script",
     .env = maintainer_script({kSystemPath, "HOME=/root", "LANG=C.UTF-8",
                               "DEBIAN_FRONTEND=noninteractive"},
                              true),
     .cwd = WorkingDirectory::Root,
     .started_as = StartedAs::ByDpkgUnderApt,
     .stdio = {In::DevNull, Out::Terminal, Err::Terminal},
     .terminal = {.modes = Modes::AsOpened, .columns = 0, .rows = 0},
     .ignored = {SIGHUP},
     .output = kNoticeOnScreen},
    // `apt-get install ./dorvenquil.deb` typed at root's prompt. The real
    // apt gave dpkg its terminal in the user's modes and size, as stdin too,
    // and passed on the `_` the shell gave it; the rest as from a script.
    {.name = "package_installed_by_apt_at_shell_prompt",
     .env = maintainer_script(
         with_variables(kRootAtAPrompt, {"_=/usr/bin/apt-get"}), true),
     .cwd = WorkingDirectory::Root,
     .started_as = StartedAs::ByDpkgUnderApt,
     .stdio = kAtShellPrompt,
     .ignored = {SIGHUP},
     .output = kNoticeOnScreen},
    // `dpkg -i dorvenquil.deb` typed at root's prompt. The real dpkg passed
    // the probe the user's terminal and the shell's environment, `_` naming
    // dpkg; the probe was a child of the maintainer script in dpkg's group,
    // the shell's foreground job.
    {.name = "package_installed_by_dpkg_at_shell_prompt",
     .env = maintainer_script(
         with_variables(kRootAtAPrompt, {"_=/usr/bin/dpkg"}), false),
     .cwd = WorkingDirectory::Root,
     .started_as = StartedAs::ByAForegroundJobsScript,
     .stdio = kAtShellPrompt,
     .output = kNoticeOnScreen},
    // A CI job's step (GitHub Actions' default environment variables): its
    // workspace as the working directory, stdout and stderr the job's log.
    {.name = "ci_job",
     .env = {"CI=true", "GITHUB_ACTIONS=true",
             "GITHUB_WORKSPACE=" + std::string(kItsWorkingDirectory),
             "GITHUB_WORKFLOW=build", "GITHUB_JOB=test",
             "GITHUB_RUN_ID=1658821493", "GITHUB_REPOSITORY=example/fw",
             "GITHUB_EVENT_NAME=push", "GITHUB_REF=refs/heads/main",
             "GITHUB_SHA=ffac537e6cbbf934b08745a378932722df287a53",
             "GITHUB_ENV=/home/runner/work/_temp/_runner_file_commands/env",
             "GITHUB_STEP_SUMMARY=/home/runner/work/_temp/summary",
             "RUNNER_OS=Linux", "RUNNER_ARCH=X64",
             "RUNNER_TEMP=/home/runner/work/_temp", "HOME=/home/runner",
             kSystemPath, "LANG=C.UTF-8"},
     .stdio = {In::DevNull, Out::Pipe, Err::Stdout}},
    // A WSL 2 distribution in Windows Terminal (WSL's documented
    // WSL_DISTRO_NAME, WSL_INTEROP and WSLENV, WSLg's display variables,
    // and the Windows PATH appended).
    {.name = "wsl_windows_terminal",
     .env = {"WSL_DISTRO_NAME=Debian",
             "WSL_INTEROP=/run/WSL/8_interop",
             "WSLENV=WT_SESSION:WT_PROFILE_ID::",
             "WT_SESSION=5f1c7e0a-2b3d-4c5e-8f90-a1b2c3d4e5f6",
             "WT_PROFILE_ID={58ad8b0c-3ef8-5f4d-bc6f-13e4c00f2530}",
             "WSL2_GUI_APPS_ENABLED=1",
             "DISPLAY=:0",
             "WAYLAND_DISPLAY=wayland-0",
             "XDG_RUNTIME_DIR=/mnt/wslg/runtime-dir",
             "PULSE_SERVER=unix:/mnt/wslg/PulseServer",
             "NAME=DESKTOP-7Q2K3LM",
             "HOSTTYPE=x86_64",
             "TERM=xterm-256color",
             "LANG=C.UTF-8",
             "SHELL=/bin/bash",
             "USER=alice",
             "LOGNAME=alice",
             "HOME=" + std::string(kItsWorkingDirectory),
             "PWD=" + std::string(kItsWorkingDirectory),
             "PATH=/usr/local/bin:/usr/bin:/bin:/mnt/c/WINDOWS/system32:"
             "/mnt/c/WINDOWS:/mnt/c/Users/alice/AppData/Local/Microsoft/"
             "WindowsApps"},
     .started_as = StartedAs::AtAPrompt,
     .stdio = kAtShellPrompt,
     .terminal = {.columns = 120, .rows = 30},
     .output = kNoticeOnScreen},
    // `stdbuf -oL dorvenquil | tee log` typed at a prompt (stdbuf(1)): it
    // preloads its library, names the buffering it asks for, and execs the
    // program, which leads its pipeline's group in the foreground, stdin and
    // stderr the terminal, as the probe was.
    {.name = "stdbuf_line_buffered",
     .env = plain_environment_with(
         {"LD_PRELOAD=/usr/libexec/coreutils/libstdbuf.so", "_STDBUF_O=L",
          "_=/usr/bin/stdbuf"}),
     .started_as = StartedAs::AtAPrompt,
     .stdio = at_shell_prompt_with_stdout(Out::Pipe)},
    // `nohup dorvenquil` at a prompt (nohup(1)). The real nohup gave the
    // probe /dev/null opened to write as stdin, ./nohup.out as stdout and
    // stderr, SIGHUP ignored, and left it the shell's foreground job on its
    // terminal. The terminal shows nothing of the program's.
    {.name = "nohup_at_shell_prompt",
     .env = plain_environment_with({"_=/usr/bin/nohup"}),
     .started_as = StartedAs::AtAPrompt,
     .stdio = {In::DevNullWriteOnly, Out::NohupOut, Err::Stdout},
     .ignored = {SIGHUP}},
    // `timeout 5 dorvenquil` in a script typed at a prompt. The real
    // timeout made a group of its own, which is not the foreground group
    // (the script's is), and ran the probe in it, with the `_` its script's
    // shell gave timeout: a background job that may write to its terminal,
    // unless the terminal says `stty tostop`. Then it is stopped at its
    // write (and timeout kills it when its time is up): the user sees
    // nothing of the notice.
    {.name = "timeout_in_a_script_at_shell_prompt",
     .env = plain_environment_with({"_=/usr/bin/timeout"}),
     .started_as = StartedAs::ByTimeoutInAScript,
     .stdio = kAtShellPrompt,
     .output = kNoticeOnScreen},
    {.name = "timeout_in_a_script_at_shell_prompt_tostop",
     .env = plain_environment_with({"_=/usr/bin/timeout"}),
     .started_as = StartedAs::ByTimeoutInAScript,
     .stdio = kAtShellPrompt,
     .terminal = {.tostop = true},
     .output = "",
     .ended = "stopped by SIGTTOU"},
    // `script -q -c dorvenquil /dev/null` at a prompt (script(1)). The real
    // script made the probe the leader of a session on a terminal of its
    // own, in the user's modes and size, the shell's `-c` having exec'd it
    // with `_` naming it.
    {.name = "script_command",
     .env = plain_environment_with({"_=/usr/local/bin/dorvenquil"}),
     .started_as = StartedAs::SessionLeader,
     .stdio = kAtShellPrompt,
     .output = kNoticeOnScreen},
    // `make` at a prompt, its recipe `dorvenquil` (make(1)). The real make
    // (4.3) ran the probe as its child, in its group, the foreground; set
    // O_APPEND on stdout and stderr, here the terminal (where it then stays,
    // for the shell and what it runs next); and left glibc's own two
    // signals ignored, as its posix_spawn() does.
    {.name = "make_at_shell_prompt",
     .env = plain_environment_with({"MAKEFLAGS=", "MFLAGS=", "MAKELEVEL=1",
                                    "MAKE_TERMOUT=" + std::string(kItsTerminal),
                                    "MAKE_TERMERR=" + std::string(kItsTerminal),
                                    "_=/usr/bin/make"}),
     .started_as = StartedAs::ByAForegroundJob,
     .stdio = kAtShellPrompt,
     .appending = true,
     .ignored = {32, 33},
     .output = kNoticeOnScreen},
    // `watch -n 60 dorvenquil` at a prompt (watch(1), procps 4.0). The real
    // watch ran the probe as the child of `sh -c` under it, in its group,
    // the foreground: stdout and stderr one pipe, which watch reads to draw
    // its screen; stdin the terminal, in the modes watch's curses left it
    // in; COLUMNS and LINES its size; glibc's own two signals ignored
    // (popen()). The terminal shows nothing of the program's.
    {.name = "watch_at_shell_prompt",
     .env =
         plain_environment_with({"COLUMNS=80", "LINES=24", "_=/usr/bin/watch"}),
     .started_as = StartedAs::ByAForegroundJobsScript,
     .stdio = {In::Terminal, Out::Pipe, Err::Stdout},
     .terminal = {.modes = Modes::Curses},
     .ignored = {32, 33}},
    // `su -c dorvenquil` typed at root's prompt (su(1), util-linux 2.38).
    // The real su ran the probe as its child, in its group, the foreground,
    // through root's shell's `-c`; its PAM added MAIL, and lowered the soft
    // limit on open files to 1024, which the usual limits already are.
    {.name = "su_command",
     .env = with_variables(kRootAtAPrompt, {"MAIL=/var/mail/root",
                                            "_=/usr/local/bin/dorvenquil"}),
     .started_as = StartedAs::ByAForegroundJob,
     .stdio = kAtShellPrompt,
     .output = kNoticeOnScreen},
    // `runuser -l root -c dorvenquil` typed at a prompt (runuser(1)). The
    // real runuser ran the probe as its child, in its group, with a login's
    // fresh environment (its PAM has no pam_mail, so no MAIL), in root's
    // home.
    {.name = "runuser_login_command",
     .env = {"SHELL=/bin/bash", "PWD=" + std::string(kItsWorkingDirectory),
             "LOGNAME=root", "HOME=" + std::string(kItsWorkingDirectory),
             "TERM=xterm-256color", "USER=root", "SHLVL=0", kSystemPath,
             "_=/usr/local/bin/dorvenquil"},
     .started_as = StartedAs::ByAForegroundJob,
     .stdio = kAtShellPrompt,
     .output = kNoticeOnScreen},
    // Typed at the prompt of a shell that whoever started it leaked
    // descriptors to, as a tool's shell was seen to hold them (not a
    // login's): 10, /dev/null opened to read, and 251, a pipe's write end
    // whose reader was still there. Every program started from it has
    // them, and must leave them be.
    {.name = "at_shell_prompt_descriptors_leaked_to_the_shell",
     .started_as = StartedAs::AtAPrompt,
     .stdio = kAtShellPrompt,
     .left_open = {{10, LeftOpen::DevNull}, {251, LeftOpen::Pipe}},
     .output = kNoticeOnScreen},
    // A cron job (crontab(5): SHELL, LOGNAME, HOME and PATH; its shell
    // adds PWD), named by its full path, for PATH has no /usr/local/bin.
    // Debian's real cron (3.0pl1) ran the probe as the child of `/bin/sh
    // -c` (dash does not exec the last command), which led the session and
    // the group; stdin a pipe already at its end, stdout and stderr one file
    // with no name (O_TMPFILE), which cron mails.
    {.name = "cron_job",
     .argv = {"/usr/local/bin/dorvenquil"},
     .env = {"HOME=" + std::string(kItsWorkingDirectory), "LOGNAME=root",
             "PATH=/usr/bin:/bin", "SHELL=/bin/sh",
             "PWD=" + std::string(kItsWorkingDirectory)},
     .started_as = StartedAs::ByAScript,
     .stdio = {In::PipeAtItsEnd, Out::UnnamedFile, Err::Stdout}},
    // A login on a serial console at 115200 baud, as a BMC's serial over
    // LAN or `console=ttyS0,115200` gives one (agetty(8); systemd's
    // serial-getty@.service sets TERM=vt220). The real agetty (util-linux
    // 2.38) and login gave the probe a line in agetty's modes, sized 80 by
    // 24 by agetty for want of any other size, login's variables, and a
    // session that login led, the probe the shell's foreground job.
    {.name = "serial_console",
     .env = {"HOME=" + std::string(kItsWorkingDirectory),
             "PWD=" + std::string(kItsWorkingDirectory), "SHELL=/bin/bash",
             "TERM=vt220", "USER=root", "LOGNAME=root", kSystemPath,
             "MAIL=/var/mail/root", "LANG=C.UTF-8", "MOTD_SHOWN=pam",
             "HUSHLOGIN=FALSE", "SHLVL=1", "_=/usr/local/bin/dorvenquil"},
     .stdio = kAtShellPrompt,
     .terminal = {.modes = Modes::Getty, .speed = 115200},
     .output = kNoticeOnScreen},
};

// Variables that tools honour for their output, each with a value that
// would change a tool's (a pager that would turn the notice upside down):
// each a row in a pipe, and a row at a shell prompt.
const std::pair<const char *, const char *> kOutputVariables[] = {
    {"COLUMNS_20", "COLUMNS=20"}, {"LINES_2", "LINES=2"},
    {"NO_COLOR", "NO_COLOR=1"},   {"FORCE_COLOR", "FORCE_COLOR=3"},
    {"CLICOLOR", "CLICOLOR=1"},   {"CLICOLOR_FORCE", "CLICOLOR_FORCE=1"},
    {"TERM_dumb", "TERM=dumb"},   {"PAGER", "PAGER=tac"},
    {"LESS", "LESS=-N"},
};

std::vector<Situation> make_rows() {
  std::vector<Situation> all(std::begin(kSituations), std::end(kSituations));
  for (const auto &[name, variable] : kOutputVariables) {
    all.push_back({.name = name, .env = plain_environment_with({variable})});
    all.push_back({.name = std::string("at_shell_prompt_") + name,
                   .env = plain_environment_with({variable}),
                   .started_as = StartedAs::AtAPrompt,
                   .stdio = kAtShellPrompt,
                   .output = kNoticeOnScreen});
  }
  return all;
}

class Started : public testing::TestWithParam<Situation> {};

TEST_P(Started, TheUserSeesWhatTheRowSays) {
  const Situation &s = GetParam();
  Seen seen;
  try {
    seen = start(s);
  } catch (const Refused &refused) {
    GTEST_SKIP() << refused.what();
  }
  if (!seen.jail_saw)
    std::cout << "[ NOT SEEN ] its writes and descriptors, as the jail "
                 "cannot listen here: "
              << seen.not_seen_because << '\n';
  for (const Comparison &c : compare(s, seen))
    EXPECT_EQ(c.seen, c.expected) << c.means;
}

INSTANTIATE_TEST_SUITE_P(Situations, Started, testing::ValuesIn(rows()),
                         [](const auto &info) { return info.param.name; });

} // namespace

const std::vector<Situation> &rows() {
  static const std::vector<Situation> all = make_rows();
  return all;
}

const Situation &row(std::string_view name) {
  const auto found = std::find_if(rows().begin(), rows().end(),
                                  [&](auto &s) { return s.name == name; });
  if (found == rows().end())
    throw std::invalid_argument("no row is named " + std::string(name));
  return *found;
}
