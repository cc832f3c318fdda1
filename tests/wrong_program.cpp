// dorvenquil gone wrong, in the one way its first argument names: each
// writes the notice, as the program does, but for one thing more or one
// thing otherwise, which one check of a row must catch
// (wrong_programs_test.cpp).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "notice.hpp"

namespace {

void write_notice(int fd) { (void)!write(fd, kNotice, sizeof kNotice - 1); }

} // namespace

int main(int argc, char **argv) {
  const std::string_view wrong = argc > 1 ? argv[1] : "";
  if (wrong == "exits_1") {
    write_notice(1);
    return 1;
  }
  if (wrong == "writes_another_notice") {
    const char notice[] = "usage: dorvenquil [-i]\n";
    (void)!write(1, notice, sizeof notice - 1);
    return 0;
  }
  if (wrong == "truncates_its_log") // a log opened to append, emptied first
    (void)!ftruncate(1, 0);
  if (wrong == "reads_stdin") {
    char line[4];
    (void)!read(0, line, sizeof line);
  }
  if (wrong == "reads_its_clients_request") {
    char request[64];
    (void)!read(3, request, sizeof request);
  }
  if (wrong == "opens_a_file_first")
    open("/dev/null", O_RDONLY);
  if (wrong == "leaves_its_process_group")
    setsid();
  if (wrong == "ignores_sigpipe")
    signal(SIGPIPE, SIG_IGN);
  if (wrong == "sets_stdout_non_blocking")
    fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK);
  if (wrong == "turns_its_terminals_echo_off") {
    termios mode;
    tcgetattr(0, &mode);
    mode.c_lflag &= ~ECHO;
    tcsetattr(0, TCSANOW, &mode);
  }
  if (wrong == "drops_its_set_id_and_starts_again") {
    // The same file started again as the user it runs as: no longer a
    // set-ID start, and its C library no longer careful.
    const uid_t user = geteuid();
    setresuid(user, user, user);
    char again[] = "again";
    char *const argv_again[] = {argv[0], again, nullptr};
    execv("/proc/self/exe", argv_again);
  }
  if (wrong == "writes_in_two_writes") {
    (void)!write(1, kNotice, 8);
    (void)!write(1, kNotice + 8, sizeof kNotice - 1 - 8);
    return 0;
  }
  write_notice(1);
  if (wrong == "warns_on_stderr") {
    const char warning[] = "dorvenquil: no script here\n";
    (void)!write(2, warning, sizeof warning - 1);
  }
  if (wrong == "writes_to_its_terminal") // by stdin, open to read and write
    write_notice(0);
  if (wrong == "answers_its_client")
    write_notice(3);
  if (wrong == "writes_to_a_pipe_left_open") // its row's, 251
    write_notice(251);
  if (wrong == "makes_a_file")
    close(open("dorvenquil.log", O_WRONLY | O_CREAT, 0644));
  if (wrong == "runs_the_script") {
    char script[] = "./dorvenquil_1.04.sh";
    char *const argv_script[] = {script, nullptr};
    execv(script, argv_script);
  }
  return 0;
}
