// The jail itself, on a program made to test it, call_then_notice: it
// first makes the system call its arguments give, as many times as they
// say, then prints the notice as the executable does. Every rule is shown both
// ways: within its bounds the program runs to its end; just outside them
// (another argument, another path, once more) it is stopped at that call,
// before it writes a byte, and the call is named where the jail can listen.
// What the listener checks beyond the filter (the times, the paths, what stdout
// is) the filter alone admits, where the jail cannot listen.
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
#include "seccomp.hpp"
#include "start.hpp"

namespace {

// Where a call is admitted: never, always, or on one C library's build.
enum class Admitted { Never, Always, OnGlibc, OnMusl };
constexpr Admitted kNever = Admitted::Never, kAlways = Admitted::Always,
                   kOnGlibc = Admitted::OnGlibc, kOnMusl = Admitted::OnMusl;

// An argument: a number, or a pointer to a text.
struct Argument {
  long long number = 0;
  const char *text = nullptr;
  Argument(long long n) : number(n) {}
};
Argument text(const char *t) {
  Argument a(0);
  a.text = t;
  return a;
}

struct Call {
  const char *name; // of the case
  const char *call; // as the jail names it
  long number;
  std::vector<Argument> arguments;
  Admitted where_listening; // where the jail listens
  Admitted elsewhere;       // where the filter alone decides
  int times = 1;            // made so many times in a row
  Out out = Out::Pipe;      // stdout; a terminal is raw
  Installed installed = Installed::Plain;
};

void PrintTo(const Call &c, std::ostream *os) { *os << c.name; }

constexpr long long k4GiB = 1LL << 32;
constexpr const char *kItsOwnPath = "/proc/self/exe";

const Call kCalls[] = {
    // Writes, to stdout alone.
    {"write_to_stdout", "write", SYS_write, {1, 0, 0}, kAlways, kAlways},
    {"write_to_stderr", "write", SYS_write, {2, 0, 0}, kNever, kNever},
    {"writev_to_stdout", "writev", SYS_writev, {1, 0, 0}, kAlways, kAlways},
    {"writev_to_stdin", "writev", SYS_writev, {0, 0, 0}, kNever, kNever},
    // Calls on the process itself, which the list does not name.
    {"getpid", "getpid", SYS_getpid, {}, kNever, kNever},
    {"getpid_of_x32",
     "a call of another ABI",
     __X32_SYSCALL_BIT | SYS_getpid,
     {},
     kNever,
     kNever},
    // Another exec, after the one that started the program.
    {"execve", "execve", SYS_execve, {0, 0, 0}, kNever, kNever},
    // Either C library's start-up, once.
    {"arch_prctl_set_fs",
     "arch_prctl",
     SYS_arch_prctl,
     {ARCH_SET_FS, 0},
     kAlways,
     kAlways},
    {"arch_prctl_set_fs_twice",
     "arch_prctl",
     SYS_arch_prctl,
     {ARCH_SET_FS, 0},
     kNever,
     kAlways,
     2},
    {"arch_prctl_get_fs",
     "arch_prctl",
     SYS_arch_prctl,
     {ARCH_GET_FS, 0},
     kNever,
     kNever},
    {"set_tid_address",
     "set_tid_address",
     SYS_set_tid_address,
     {0},
     kAlways,
     kAlways},
    {"set_tid_address_twice",
     "set_tid_address",
     SYS_set_tid_address,
     {0},
     kNever,
     kAlways,
     2},
    // The child's handover of the listener, before its exec.
    {"sendmsg_on_the_handover",
     "sendmsg",
     SYS_sendmsg,
     {kListenerHandover, 0, 0},
     kAlways,
     kNever},
    {"sendmsg_on_stdout", "sendmsg", SYS_sendmsg, {1, 0, 0}, kNever, kNever},

    // glibc's start-up and stdio, each with its arguments, as many times as
    // it makes the call; where the filter alone decides, any number of
    // times, and whatever path a pointer points to.
    {"brk_5_times", "brk", SYS_brk, {0}, kOnGlibc, kOnGlibc, 5},
    {"brk_6_times", "brk", SYS_brk, {0}, kNever, kOnGlibc, 6},
    {"set_robust_list",
     "set_robust_list",
     SYS_set_robust_list,
     {0, 24},
     kOnGlibc,
     kOnGlibc},
    {"set_robust_list_length_past_4GiB",
     "set_robust_list",
     SYS_set_robust_list,
     {0, k4GiB + 24},
     kNever,
     kNever},
    {"rseq", "rseq", SYS_rseq, {0, 32, 0, 0x53053053}, kOnGlibc, kOnGlibc},
    {"rseq_unregistered",
     "rseq",
     SYS_rseq,
     {0, 32, 1, 0x53053053},
     kNever,
     kNever},
    {"rseq_of_another_size",
     "rseq",
     SYS_rseq,
     {0, 64, 0, 0x53053053},
     kNever,
     kNever},
    {"rseq_of_another_signature",
     "rseq",
     SYS_rseq,
     {0, 32, 0, 0},
     kNever,
     kNever},
    {"prlimit64_reading_its_stack_limit",
     "prlimit64",
     SYS_prlimit64,
     {0, RLIMIT_STACK, 0, 0},
     kOnGlibc,
     kOnGlibc},
    {"prlimit64_setting_it",
     "prlimit64",
     SYS_prlimit64,
     {0, RLIMIT_STACK, 0x1000, 0},
     kNever,
     kNever},
    {"prlimit64_setting_it_from_past_4GiB",
     "prlimit64",
     SYS_prlimit64,
     {0, RLIMIT_STACK, k4GiB, 0},
     kNever,
     kNever},
    {"prlimit64_of_another_process",
     "prlimit64",
     SYS_prlimit64,
     {1, RLIMIT_STACK, 0, 0},
     kNever,
     kNever},
    {"prlimit64_of_another_limit",
     "prlimit64",
     SYS_prlimit64,
     {0, RLIMIT_NOFILE, 0, 0},
     kNever,
     kNever},
    {"readlink_of_its_own_path",
     "readlink",
     SYS_readlink,
     {text(kItsOwnPath), 0, 4096},
     kOnGlibc,
     kOnGlibc},
    {"readlink_of_its_own_path_twice",
     "readlink",
     SYS_readlink,
     {text(kItsOwnPath), 0, 4096},
     kNever,
     kOnGlibc,
     2},
    {"readlink_of_its_working_directory",
     "readlink",
     SYS_readlink,
     {text("/proc/self/cwd"), 0, 4096},
     kNever,
     kOnGlibc},
    {"readlink_of_no_readable_path",
     "readlink",
     SYS_readlink,
     {0, 0, 4096},
     kNever,
     kOnGlibc},
    {"readlink_into_less",
     "readlink",
     SYS_readlink,
     {text(kItsOwnPath), 0, 100},
     kNever,
     kNever},
    {"readlinkat_of_its_own_path",
     "readlinkat",
     SYS_readlinkat,
     {AT_FDCWD, text(kItsOwnPath), 0, 4096},
     kOnGlibc,
     kOnGlibc},
    {"readlinkat_of_its_stdout",
     "readlinkat",
     SYS_readlinkat,
     {AT_FDCWD, text("/proc/self/fd/1"), 0, 4096},
     kNever,
     kOnGlibc},
    {"readlinkat_from_a_descriptor",
     "readlinkat",
     SYS_readlinkat,
     {1, text(kItsOwnPath), 0, 4096},
     kNever,
     kNever},
    {"readlinkat_into_less",
     "readlinkat",
     SYS_readlinkat,
     {AT_FDCWD, text(kItsOwnPath), 0, 100},
     kNever,
     kNever},
    {"getrandom_8_without_waiting",
     "getrandom",
     SYS_getrandom,
     {0, 8, GRND_NONBLOCK},
     kOnGlibc,
     kOnGlibc},
    {"getrandom_waiting",
     "getrandom",
     SYS_getrandom,
     {0, 8, 0},
     kNever,
     kNever},
    {"getrandom_past_4GiB",
     "getrandom",
     SYS_getrandom,
     {0, k4GiB + 8, GRND_NONBLOCK},
     kNever,
     kNever},
    {"mprotect_read_only",
     "mprotect",
     SYS_mprotect,
     {0, 0, PROT_READ},
     kOnGlibc,
     kOnGlibc},
    {"mprotect_executable",
     "mprotect",
     SYS_mprotect,
     {0, 0, PROT_READ | PROT_EXEC},
     kNever,
     kNever},
    {"mprotect_read_only_past_4GiB",
     "mprotect",
     SYS_mprotect,
     {0, 0, k4GiB | PROT_READ},
     kNever,
     kNever},
    {"fstat_stdout", "fstat", SYS_fstat, {1, 0}, kOnGlibc, kOnGlibc},
    {"fstat_stdout_twice", "fstat", SYS_fstat, {1, 0}, kNever, kOnGlibc, 2},
    {"fstat_stdin", "fstat", SYS_fstat, {0, 0}, kNever, kNever},
    {"newfstatat_stdout",
     "newfstatat",
     SYS_newfstatat,
     {1, text(""), 0, AT_EMPTY_PATH},
     kOnGlibc,
     kOnGlibc},
    {"newfstatat_another_file",
     "newfstatat",
     SYS_newfstatat,
     {1, text("/etc/passwd"), 0, AT_EMPTY_PATH},
     kNever,
     kOnGlibc},
    {"newfstatat_from_the_working_directory",
     "newfstatat",
     SYS_newfstatat,
     {AT_FDCWD, text(""), 0, AT_EMPTY_PATH},
     kNever,
     kNever},
    {"newfstatat_without_empty_path",
     "newfstatat",
     SYS_newfstatat,
     {1, text(""), 0, 0},
     kNever,
     kNever},
    {"ioctl_TCGETS_stdout_dev_null",
     "ioctl",
     SYS_ioctl,
     {1, TCGETS, 0},
     kOnGlibc,
     kOnGlibc,
     1,
     Out::DevNull},
    {"ioctl_TCGETS_stdout_dev_null_twice",
     "ioctl",
     SYS_ioctl,
     {1, TCGETS, 0},
     kNever,
     kOnGlibc,
     2,
     Out::DevNull},
    {"ioctl_TCGETS_stdout_a_pipe",
     "ioctl",
     SYS_ioctl,
     {1, TCGETS, 0},
     kNever,
     kOnGlibc},
    {"ioctl_TCGETS_stdout_a_terminal",
     "ioctl",
     SYS_ioctl,
     {1, TCGETS, 0},
     kNever,
     kOnGlibc,
     1,
     Out::Terminal},
    {"ioctl_TCGETS_stdin",
     "ioctl",
     SYS_ioctl,
     {0, TCGETS, 0},
     kNever,
     kNever,
     1,
     Out::DevNull},
    {"ioctl_TCSETS_stdout", "ioctl", SYS_ioctl, {1, TCSETS, 0}, kNever, kNever},
    {"ioctl_TIOCSTI_stdout",
     "ioctl",
     SYS_ioctl,
     {1, TIOCSTI, 0},
     kNever,
     kNever},

    // A start marked secure (AT_SECURE): each C library checks that fd 0,
    // 1 and 2 are open, and glibc 2.36 asks whether malloc may be debugged.
    {"poll_fd_0_1_2_started_secure",
     "poll",
     SYS_poll,
     {0, 3, 0},
     kOnMusl,
     kOnMusl,
     1,
     Out::Pipe,
     Installed::SetGroupId},
    {"poll_fd_0_1_2_started_plainly",
     "poll",
     SYS_poll,
     {0, 3, 0},
     kNever,
     kNever},
    {"fcntl_getfd_stdout_started_secure",
     "fcntl",
     SYS_fcntl,
     {1, F_GETFD},
     kOnGlibc,
     kOnGlibc,
     1,
     Out::Pipe,
     Installed::SetGroupId},
    {"fcntl_getfd_stdout_twice_started_secure",
     "fcntl",
     SYS_fcntl,
     {1, F_GETFD},
     kNever,
     kOnGlibc,
     2,
     Out::Pipe,
     Installed::SetGroupId},
    {"fcntl_getfd_stdout_started_plainly",
     "fcntl",
     SYS_fcntl,
     {1, F_GETFD},
     kNever,
     kNever},
    {"access_suid_debug_started_secure",
     "access",
     SYS_access,
     {text("/etc/suid-debug"), F_OK},
     kOnGlibc,
     kOnGlibc,
     1,
     Out::Pipe,
     Installed::SetGroupId},
    {"access_another_file_started_secure",
     "access",
     SYS_access,
     {text("/etc/shadow"), F_OK},
     kNever,
     kOnGlibc,
     1,
     Out::Pipe,
     Installed::SetGroupId},
};

bool admitted(Admitted where) {
  const bool glibc = std::string_view(DORVENQUIL_LIBC) == "glibc";
  switch (where) {
  case Admitted::Never:
    return false;
  case Admitted::Always:
    return true;
  case Admitted::OnGlibc:
    return glibc;
  case Admitted::OnMusl:
    return !glibc;
  }
  return false;
}

// The program's argv: its name, the call's number (and how many times), and
// its arguments.
std::vector<std::string> argv_making(const Call &c) {
  std::vector<std::string> argv = {
      "call_then_notice",
      std::to_string(c.number) +
          (c.times == 1 ? "" : 'x' + std::to_string(c.times))};
  for (const Argument &a : c.arguments)
    argv.push_back(a.text ? '"' + std::string(a.text)
                          : std::to_string(a.number));
  return argv;
}

class TheJail : public testing::TestWithParam<Call> {};

TEST_P(TheJail, AdmitsACallWithinItsRulesAndStopsAnyOther) {
  const Call &c = GetParam();
  const bool listening = why_refused("listener").empty();
  Seen seen;
  try {
    seen = start({.name = c.name,
                  .argv = argv_making(c),
                  .installed = c.installed,
                  .stdio = {.out = c.out},
                  .terminal = {.modes = Modes::Raw}},
                 CALL_THEN_NOTICE);
  } catch (const Refused &refused) {
    GTEST_SKIP() << refused.what();
  }
  if (admitted(listening ? c.where_listening : c.elsewhere)) {
    EXPECT_EQ(seen.ended, "exited 0");
    EXPECT_EQ(seen.output, c.out == Out::DevNull ? "" : kNotice);
    return;
  }
  const std::string stopped =
      listening
          ? "stopped by the jail at its call to " + std::string(c.call) + " (" +
                std::to_string(c.number) + ")"
          : "stopped by the jail at a call off its list, killed by SIGSYS";
  EXPECT_TRUE(seen.ended.starts_with(stopped)) << seen.ended;
  EXPECT_EQ(seen.output, "");
}

INSTANTIATE_TEST_SUITE_P(Calls, TheJail, testing::ValuesIn(kCalls),
                         [](const auto &info) { return info.param.name; });

// Each write to stdout is counted, an empty one too, where the jail can
// listen; where it cannot, the run says why it did not count.
TEST(JailListening, CountsEachWriteToStdout) {
  const Call empty_write = {"empty_write", "write", SYS_write,
                            {1, 0, 0},     kAlways, kAlways};
  Seen seen;
  try {
    seen = start({.name = "two_writes", .argv = argv_making(empty_write)},
                 CALL_THEN_NOTICE);
  } catch (const Refused &refused) {
    GTEST_SKIP() << refused.what();
  }
  if (why_refused("listener").empty()) {
    ASSERT_TRUE(seen.jail_saw);
    EXPECT_EQ(seen.jail_saw->writes, 2);
    EXPECT_EQ(seen.jail_saw->descriptors, "0 1 2");
  } else {
    EXPECT_FALSE(seen.jail_saw);
    EXPECT_EQ(seen.not_seen_because, why_refused("listener"));
  }
}

// The filter writer refuses what it cannot state: a test no value could
// pass (the filter would pass every call), and a program longer than the
// kernel takes.
TEST(FilterWriter, RefusesWhatItCannotState) {
  EXPECT_THROW(seccomp_filter({{SYS_write, SECCOMP_RET_ALLOW, {{0, {}}}}},
                              SECCOMP_RET_KILL_PROCESS),
               std::invalid_argument);
  const std::vector<SeccompRule> too_many(BPF_MAXINSNS / 3 + 1,
                                          {SYS_write, SECCOMP_RET_ALLOW});
  EXPECT_THROW(seccomp_filter(too_many, SECCOMP_RET_KILL_PROCESS),
               std::length_error);
}

} // namespace
