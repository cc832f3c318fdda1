// The jail itself, on a program made to test it: a floor that first makes
// the system call its arguments give, then prints the notice as the
// executable does. Every rule that bounds a call's arguments is shown both
// ways: within its bounds the floor runs to its end; just outside them it
// is stopped at that call, before it writes a byte, and the call is named
// where the jail can listen.
#include <asm/prctl.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <termios.h>

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "jail.hpp"
#include "start.hpp"

namespace {

enum class Admitted { Always, Never, OnGlibc, WhileListening };

struct Call {
  const char *name; // of the case
  const char *call; // as the jail names it
  long number;
  std::vector<long long> arguments;
  Admitted admitted;
};

void PrintTo(const Call &c, std::ostream *os) { *os << c.name; }

constexpr long long k4GiB = 1LL << 32;
constexpr Admitted kAlways = Admitted::Always, kNever = Admitted::Never,
                   kOnGlibc = Admitted::OnGlibc;

const Call kCalls[] = {
    // Writes, to stdout alone.
    {"write_to_stdout", "write", SYS_write, {1, 0, 0}, kAlways},
    {"write_to_stderr", "write", SYS_write, {2, 0, 0}, kNever},
    {"writev_to_stdout", "writev", SYS_writev, {1, 0, 0}, kAlways},
    {"writev_to_stdin", "writev", SYS_writev, {0, 0, 0}, kNever},
    // Calls on the process itself, which the list does not name.
    {"getpid", "getpid", SYS_getpid, {}, kNever},
    {"getpid_of_x32",
     "a call of another ABI",
     __X32_SYSCALL_BIT | SYS_getpid,
     {},
     kNever},
    // Another exec, after the one that started the program.
    {"execve", "execve", SYS_execve, {0, 0, 0}, kNever},
    {"arch_prctl_set_fs",
     "arch_prctl",
     SYS_arch_prctl,
     {ARCH_SET_FS, 0},
     kAlways},
    {"arch_prctl_get_fs",
     "arch_prctl",
     SYS_arch_prctl,
     {ARCH_GET_FS, 0},
     kNever},
    // The child's handover of the listener, before its exec.
    {"sendmsg_on_the_handover",
     "sendmsg",
     SYS_sendmsg,
     {kListenerHandover, 0, 0},
     Admitted::WhileListening},
    {"sendmsg_on_stdout", "sendmsg", SYS_sendmsg, {1, 0, 0}, kNever},

    // glibc's start-up and stdio.
    {"set_robust_list",
     "set_robust_list",
     SYS_set_robust_list,
     {0, 24},
     kOnGlibc},
    {"set_robust_list_length_past_4GiB",
     "set_robust_list",
     SYS_set_robust_list,
     {0, k4GiB + 24},
     kNever},
    {"rseq", "rseq", SYS_rseq, {0, 32, 0, 0x53053053}, kOnGlibc},
    {"rseq_unregistered", "rseq", SYS_rseq, {0, 32, 1, 0x53053053}, kNever},
    {"rseq_of_another_size", "rseq", SYS_rseq, {0, 64, 0, 0x53053053}, kNever},
    {"rseq_of_another_signature", "rseq", SYS_rseq, {0, 32, 0, 0}, kNever},
    {"prlimit64_reading_its_stack_limit",
     "prlimit64",
     SYS_prlimit64,
     {0, RLIMIT_STACK, 0, 0},
     kOnGlibc},
    {"prlimit64_setting_it",
     "prlimit64",
     SYS_prlimit64,
     {0, RLIMIT_STACK, 0x1000, 0},
     kNever},
    {"prlimit64_setting_it_from_past_4GiB",
     "prlimit64",
     SYS_prlimit64,
     {0, RLIMIT_STACK, k4GiB, 0},
     kNever},
    {"prlimit64_of_another_process",
     "prlimit64",
     SYS_prlimit64,
     {1, RLIMIT_STACK, 0, 0},
     kNever},
    {"prlimit64_of_another_limit",
     "prlimit64",
     SYS_prlimit64,
     {0, RLIMIT_NOFILE, 0, 0},
     kNever},
    {"readlink_into_PATH_MAX",
     "readlink",
     SYS_readlink,
     {0, 0, 4096},
     kOnGlibc},
    {"readlink_into_less", "readlink", SYS_readlink, {0, 0, 100}, kNever},
    {"readlinkat_from_the_working_directory",
     "readlinkat",
     SYS_readlinkat,
     {AT_FDCWD, 0, 0, 4096},
     kOnGlibc},
    {"readlinkat_from_a_descriptor",
     "readlinkat",
     SYS_readlinkat,
     {1, 0, 0, 4096},
     kNever},
    {"readlinkat_into_less",
     "readlinkat",
     SYS_readlinkat,
     {AT_FDCWD, 0, 0, 100},
     kNever},
    {"getrandom_8_without_waiting",
     "getrandom",
     SYS_getrandom,
     {0, 8, GRND_NONBLOCK},
     kOnGlibc},
    {"getrandom_waiting", "getrandom", SYS_getrandom, {0, 8, 0}, kNever},
    {"getrandom_past_4GiB",
     "getrandom",
     SYS_getrandom,
     {0, k4GiB + 8, GRND_NONBLOCK},
     kNever},
    {"mprotect_read_only",
     "mprotect",
     SYS_mprotect,
     {0, 0, PROT_READ},
     kOnGlibc},
    {"mprotect_executable",
     "mprotect",
     SYS_mprotect,
     {0, 0, PROT_READ | PROT_EXEC},
     kNever},
    {"mprotect_read_only_past_4GiB",
     "mprotect",
     SYS_mprotect,
     {0, 0, k4GiB | PROT_READ},
     kNever},
    {"fstat_stdout", "fstat", SYS_fstat, {1, 0}, kOnGlibc},
    {"fstat_stdin", "fstat", SYS_fstat, {0, 0}, kNever},
    {"newfstatat_stdout",
     "newfstatat",
     SYS_newfstatat,
     {1, 0, 0, AT_EMPTY_PATH},
     kOnGlibc},
    {"newfstatat_from_the_working_directory",
     "newfstatat",
     SYS_newfstatat,
     {AT_FDCWD, 0, 0, AT_EMPTY_PATH},
     kNever},
    {"newfstatat_a_path", "newfstatat", SYS_newfstatat, {1, 0, 0, 0}, kNever},
    {"ioctl_TCGETS_stdout", "ioctl", SYS_ioctl, {1, TCGETS, 0}, kOnGlibc},
    {"ioctl_TCGETS_stdin", "ioctl", SYS_ioctl, {0, TCGETS, 0}, kNever},
    {"ioctl_TCSETS_stdout", "ioctl", SYS_ioctl, {1, TCSETS, 0}, kNever},
    {"ioctl_TIOCSTI_stdout", "ioctl", SYS_ioctl, {1, TIOCSTI, 0}, kNever},
};

bool admitted(const Call &c) {
  switch (c.admitted) {
  case Admitted::Always:
    return true;
  case Admitted::Never:
    return false;
  case Admitted::OnGlibc:
    return std::string_view(DORVENQUIL_LIBC) == "glibc";
  case Admitted::WhileListening:
    return why_the_jail_cannot_listen().empty();
  }
  return false;
}

// The floor's argv: its name, the call's number and its arguments.
std::vector<std::string> floor_argv(const Call &c) {
  std::vector<std::string> argv = {"floor_calling", std::to_string(c.number)};
  for (long long argument : c.arguments)
    argv.push_back(std::to_string(argument));
  return argv;
}

class Jail : public testing::TestWithParam<Call> {};

TEST_P(Jail, AdmitsACallWithinItsRulesAndStopsAnyOther) {
  const Call &c = GetParam();
  const Seen seen =
      start({.name = c.name, .argv = floor_argv(c)}, FLOOR_CALLING);
  if (admitted(c)) {
    EXPECT_EQ(seen.ended, "exited 0");
    EXPECT_EQ(seen.out, kNotice);
    return;
  }
  const std::string stopped =
      why_the_jail_cannot_listen().empty()
          ? "stopped by the jail at its call to " + std::string(c.call) + " (" +
                std::to_string(c.number) + ")"
          : "stopped by the jail at a call off its list, killed by SIGSYS";
  EXPECT_TRUE(seen.ended.starts_with(stopped)) << seen.ended;
  EXPECT_EQ(seen.out, "");
}

INSTANTIATE_TEST_SUITE_P(Calls, Jail, testing::ValuesIn(kCalls),
                         [](const auto &info) { return info.param.name; });

// Each write to stdout is counted, an empty one too, where the jail can
// listen; where it cannot, the run says why it did not count.
TEST(JailListening, CountsEachWriteToStdout) {
  const Seen seen = start({.name = "two_writes", .argv = floor_argv(kCalls[0])},
                          FLOOR_CALLING);
  if (why_the_jail_cannot_listen().empty()) {
    EXPECT_EQ(seen.writes, 2);
    EXPECT_EQ(seen.descriptors, "0 1 2");
  } else {
    EXPECT_EQ(seen.writes, -1);
    EXPECT_EQ(seen.not_seen_because, why_the_jail_cannot_listen());
  }
}

} // namespace
