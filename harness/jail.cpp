// The seccomp jail: what it admits and why, whether this machine lets it
// listen, and both sides of its listener.
#include "jail.hpp"

#include <asm/prctl.h>
#include <linux/limits.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string_view>

#include "child.hpp"
#include "descriptors.hpp"
#include "seccomp.hpp"
#include "waits.hpp"

namespace {

// Whether the program under test links glibc, whose start-up and stdio make
// more calls than musl's.
constexpr bool kGlibc = std::string_view(DORVENQUIL_LIBC) == "glibc";

// x86-64 system calls by number, from the kernel's headers.
const std::map<unsigned, std::string_view> kCallNames = {
#include "call_names.inc"
};

// A test on a whole 64-bit argument.
ArgumentIs wide(unsigned argument, std::uint64_t value) {
  return {.argument = argument, .values = {value}, .wide = true};
}

// Writing the notice, on stdout alone: musl's stdio writes with writev,
// glibc's with write. The jail counts these.
std::vector<SeccompRule> writes_to_stdout(std::uint32_t action) {
  return {{SYS_write, action, {{0, {1}}}}, {SYS_writev, action, {{0, {1}}}}};
}

// All the jail admits: what the C library's start-up and stdio call to
// write the notice, Debian 12's and 13's alike, and no more. Each call's
// arguments are bounded as far as a filter can see them: it cannot read
// what a pointer points to. Off the list are, among all else, any file but
// stdout, mappings, signals, sleeping and the clocks.
std::vector<SeccompRule> admitted(const StartingExec &exec, bool listening) {
  const std::uint32_t admit = SECCOMP_RET_ALLOW;
  std::vector<SeccompRule> rules = {
      // The exec that starts the program, by the child's own pointers to
      // its path and vectors: a later exec cannot pass those again.
      {SYS_execve,
       admit,
       {wide(0, reinterpret_cast<std::uintptr_t>(exec.path)),
        wide(1, reinterpret_cast<std::uintptr_t>(exec.argv)),
        wide(2, reinterpret_cast<std::uintptr_t>(exec.envp))}},
      // The start-up of either C library: the thread pointer, and where
      // the kernel clears the thread's id when it ends. Then its end.
      {SYS_arch_prctl, admit, {{0, {ARCH_SET_FS}}}},
      {SYS_set_tid_address, admit},
      {SYS_exit_group, admit},
  };
  if (listening) // before the exec, the child's handover of the listener
    rules.push_back({SYS_sendmsg, admit, {{0, {kListenerHandover}}}});
  if (kGlibc) {
    const std::vector<SeccompRule> glibc = {
        // The heap, which malloc grows and stdio's buffer comes from.
        {SYS_brk, admit},
        // The thread's robust futex list and restartable sequences,
        // registered with glibc's sizes and signature, never unregistered.
        {SYS_set_robust_list, admit, {wide(1, 24)}},
        {SYS_rseq, admit, {{1, {32}}, {2, {0}}, {3, {0x53053053}}}},
        // Its own stack's limit, read: pid 0, and no new limit.
        {SYS_prlimit64, admit, {{0, {0}}, {1, {RLIMIT_STACK}}, wide(2, 0)}},
        // Its own path, by the link /proc/self/exe (2.36 with readlink,
        // 2.41 with readlinkat). A filter cannot read the path, so any
        // link may be read, though only into a buffer of PATH_MAX.
        {SYS_readlink, admit, {{2, {PATH_MAX}}}},
        {SYS_readlinkat,
         admit,
         {{0, {static_cast<std::uint32_t>(AT_FDCWD)}}, {3, {PATH_MAX}}}},
        // malloc's random seed: 8 bytes, without waiting for entropy.
        {SYS_getrandom, admit, {wide(1, 8), {2, {GRND_NONBLOCK}}}},
        // RELRO: relocated data made read-only, never executable.
        {SYS_mprotect, admit, {wide(2, PROT_READ)}},
        // stdio's look at stdout: its status (2.41 with fstat, 2.36 with
        // newfstatat and an empty path; given a path too, the kernel looks
        // it up), and whether it is a terminal.
        {SYS_fstat, admit, {{0, {1}}}},
        {SYS_newfstatat, admit, {{0, {1}}, {3, {AT_EMPTY_PATH}}}},
        {SYS_ioctl, admit, {{0, {1}}, {1, {TCGETS}}}},
    };
    rules.insert(rules.end(), glibc.begin(), glibc.end());
  }
  return rules;
}

// A message of one byte with room for one descriptor (SCM_RIGHTS). It
// points into itself, so it stays where it is made.
struct Carrying {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{.msg_name = nullptr,
                 .msg_namelen = 0,
                 .msg_iov = &data,
                 .msg_iovlen = 1,
                 .msg_control = control,
                 .msg_controllen = sizeof control,
                 .msg_flags = 0};
  Carrying() = default;
  Carrying(const Carrying &) = delete;
  Carrying &operator=(const Carrying &) = delete;
};

std::string failed(const char *call, int error = errno) {
  return std::string(call) + ": " + std::strerror(error);
}

// Lets a call that waits on the listener go on, as if there were no filter.
// Returns "" or what failed.
std::string let_go_on(int listener, const seccomp_notif &call) {
  seccomp_notif_resp go_on{};
  go_on.id = call.id;
  go_on.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  return ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &go_on) == 0 ||
                 errno == ENOENT // its caller has gone
             ? ""
             : failed("SECCOMP_IOCTL_NOTIF_SEND(SECCOMP_USER_NOTIF_FLAG_"
                      "CONTINUE)");
}

// A child puts itself under a filter that sends getppid() to a listener,
// hands the listener over and calls it; the parent lets the call go on.
// Where any step fails, says which, and its error.
std::string try_listening() {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
  const std::vector<sock_filter> filter = seccomp_filter(
      {{SYS_getppid, SECCOMP_RET_USER_NOTIF}}, SECCOMP_RET_ALLOW);
  auto [handover, handover_in_child] = make_socket_pair(SOCK_SEQPACKET);
  const Shared<NotStarted> note;
  const pid_t child = check(fork(), "fork");
  if (child == 0) {
    if (dup2(handover_in_child.get(), kListenerHandover) < 0)
      give_up(*note, "dup2");
    if (const char *failed_call = put_under_filter(filter, true))
      give_up(*note, failed_call);
    syscall(SYS_getppid);
    _exit(0);
  }
  handover_in_child = Fd();
  std::string why;
  const Fd listener(ready_by(handover.get(), deadline)
                        ? receive_listener(handover.get())
                        : -1);
  seccomp_notif call{};
  if (listener.get() < 0)
    why = note->call ? failed(note->call, note->error)
                     : "no listener came from a child of the test";
  else if (!ready_by(listener.get(), deadline) ||
           ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_RECV, &call) < 0)
    why = "no call of a child of the test reached its listener";
  else
    why = let_go_on(listener.get(), call);
  kill(child, SIGKILL);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return why;
}

// The descriptors a process holds, as "0 1 2".
std::string descriptors_of(pid_t pid) {
  std::error_code error;
  const std::vector<int> fds = open_descriptors(std::to_string(pid), error);
  if (error)
    return "not listed: " + error.message();
  std::ostringstream list;
  for (size_t i = 0; i < fds.size(); ++i)
    list << (i ? " " : "") << fds[i];
  return list.str();
}

} // namespace

const std::string &why_the_jail_cannot_listen() {
  static const std::string why = try_listening();
  return why;
}

std::vector<sock_filter> jail_filter(const StartingExec &exec, bool listening) {
  std::vector<SeccompRule> rules = admitted(exec, listening);
  const std::vector<SeccompRule> writes =
      writes_to_stdout(listening ? SECCOMP_RET_USER_NOTIF : SECCOMP_RET_ALLOW);
  rules.insert(rules.end(), writes.begin(), writes.end());
  return seccomp_filter(rules, listening ? SECCOMP_RET_USER_NOTIF
                                         : SECCOMP_RET_KILL_PROCESS);
}

const char *put_under_filter(const std::vector<sock_filter> &filter,
                             bool listening) {
  if (!listening)
    return install(filter);
  int listener;
  if (const char *failed_call =
          install(filter, SECCOMP_FILTER_FLAG_NEW_LISTENER, &listener))
    return failed_call;
  Carrying carrying;
  cmsghdr *rights = CMSG_FIRSTHDR(&carrying.message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof listener);
  std::memcpy(CMSG_DATA(rights), &listener, sizeof listener);
  return sendmsg(kListenerHandover, &carrying.message, 0) == 1 ? nullptr
                                                               : "sendmsg";
}

int receive_listener(int handover) {
  Carrying carrying;
  ssize_t n;
  while ((n = recvmsg(handover, &carrying.message, MSG_CMSG_CLOEXEC)) < 0 &&
         errno == EINTR) {
  }
  int listener = -1;
  const cmsghdr *rights = CMSG_FIRSTHDR(&carrying.message);
  if (n == 1 && rights && rights->cmsg_type == SCM_RIGHTS)
    std::memcpy(&listener, CMSG_DATA(rights), sizeof listener);
  return listener;
}

std::string answer_waiting_call(int listener, Listened &listened) {
  seccomp_notif call{};
  if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) < 0)
    return errno == ENOENT || errno == EINTR // its caller has gone
               ? ""
               : "the jail could not answer: " +
                     failed("SECCOMP_IOCTL_NOTIF_RECV");
  const bool x86_64 =
      call.data.arch == AUDIT_ARCH_X86_64 && call.data.nr < __X32_SYSCALL_BIT;
  const std::vector<SeccompRule> writes = writes_to_stdout(0);
  if (x86_64 && std::any_of(writes.begin(), writes.end(), [&](auto &rule) {
        return matches(rule, call.data);
      })) {
    if (listened.writes++ == 0)
      listened.descriptors = descriptors_of(static_cast<pid_t>(call.pid));
    const std::string not_let_go_on = let_go_on(listener, call);
    return not_let_go_on.empty()
               ? ""
               : "the jail could not answer: " + not_let_go_on;
  }
  const unsigned number = call.data.nr;
  const auto named = kCallNames.find(number);
  const std::string name = !x86_64 ? "a call of another ABI"
                           : named != kCallNames.end()
                               ? std::string(named->second)
                               : "an unnamed call";
  std::ostringstream report;
  report << "stopped by the jail at its call to " << name << " (" << number
         << "), arguments" << std::hex << std::showbase;
  for (std::uint64_t argument : call.data.args)
    report << ' ' << argument;
  return report.str();
}

std::string stopped_unnamed() {
  return "stopped by the jail at a call off its list, killed by SIGSYS; "
         "this machine cannot name the call: " +
         why_the_jail_cannot_listen();
}
