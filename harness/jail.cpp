// The seccomp jail: what it admits and why, whether this machine lets it
// listen, and both sides of its listener.
#include "jail.hpp"

#include <asm/prctl.h>
#include <elf.h>
#include <fcntl.h>
#include <linux/limits.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>

#include "attempt.hpp"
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

// A process's entry under /proc: "/proc/PID/ENTRY".
std::string proc_entry(pid_t pid, const char *entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

// Whether the program's stdout is a character device other than a
// terminal's pty (Unix98 pty slaves have majors 136 to 143): where glibc's
// stdio, having looked at stdout's status, asks whether it is a terminal.
bool stdout_is_a_device_but_no_pty(pid_t pid) {
  struct stat st;
  if (stat(proc_entry(pid, "fd/1").c_str(), &st) < 0)
    return false;
  return S_ISCHR(st.st_mode) &&
         (major(st.st_rdev) < 136 || major(st.st_rdev) > 143);
}

} // namespace

// A call the jail admits, in any of its forms. Where the jail listens, a
// counted call waits on the listener, which lets it go on only while it is
// made no more than `at_most` times, names `path` (where a form has a path
// argument), and `only_if` holds of the program; an uncounted call never
// waits. Where the jail cannot listen, the filter admits every form
// however often it is made, whatever its path.
struct Jail::Admission {
  // The filter's rule for one form (its action set by the jail), and which
  // argument, if any, points to a path.
  struct Form {
    SeccompRule rule;
    int path_argument = -1;
  };
  std::vector<Form> forms;
  int at_most = 0; // 0: uncounted
  const char *path = nullptr;
  bool (*only_if)(pid_t) = nullptr;
  const char *only_if_says = nullptr; // what only_if asks, for the report
};

namespace {

using Admission = Jail::Admission;
using Form = Admission::Form;

// All the jail admits but the writes: what the C library's start-up and
// stdio call to write the notice, Debian 12's and 13's alike, each with the
// arguments and as many times as they make it, and no more. The filter
// bounds each call's arguments as far as it can see them (it cannot read
// what a pointer points to); the listener, where there is one, the rest.
// Off the list are, among all else, opening any file, mappings, signals,
// sleeping and the clocks. Where the jail cannot listen, a glibc program
// may read any link (readlink), any file's status (newfstatat with a path)
// and, started secure, whether any file exists (access), and make each
// admitted call as often as it likes.
std::vector<Admission> admitted(const StartingExec &exec, bool listening,
                                bool starts_secure) {
  std::vector<Admission> all = {
      // The exec that starts the program, by the child's own pointers to
      // its path and vectors: a later exec would have to pass those again,
      // and where the jail listens, it may not be made twice.
      {.forms = {{{SYS_execve,
                   0,
                   {wide(0, reinterpret_cast<std::uintptr_t>(exec.path)),
                    wide(1, reinterpret_cast<std::uintptr_t>(exec.argv)),
                    wide(2, reinterpret_cast<std::uintptr_t>(exec.envp))}}}},
       .at_most = 1},
      // The start-up of either C library: the thread pointer, and where
      // the kernel clears the thread's id when it ends. Then its end.
      {.forms = {{{SYS_arch_prctl, 0, {{0, {ARCH_SET_FS}}}}}}, .at_most = 1},
      {.forms = {{{SYS_set_tid_address, 0}}}, .at_most = 1},
      {.forms = {{{SYS_exit_group, 0}}}},
  };
  // Before the exec, the child's handover of the listener; the parent has
  // no listener to answer it yet.
  if (listening)
    all.push_back({.forms = {{{SYS_sendmsg, 0, {{0, {kListenerHandover}}}}}}});
  // A start the kernel marks secure: the C library checks that fd 0, 1 and
  // 2 are open (where one is not, it would open /dev/null: off the list).
  if (starts_secure && !kGlibc) // musl polls all three at once
    all.push_back(
        {.forms = {{{SYS_poll, 0, {{1, {3}}, {2, {0}}}}}}, .at_most = 1});
  if (starts_secure && kGlibc) {
    for (std::uint64_t fd : {0, 1, 2})
      all.push_back({.forms = {{{SYS_fcntl, 0, {{0, {fd}}, {1, {F_GETFD}}}}}},
                     .at_most = 1});
    // 2.36 only: whether malloc may be debugged though the start is secure.
    all.push_back({.forms = {{{SYS_access, 0, {{1, {F_OK}}}}, 0}},
                   .at_most = 1,
                   .path = "/etc/suid-debug"});
  }
  if (!kGlibc)
    return all;
  const std::vector<Admission> glibc = {
      // Its TLS block from the heap (two calls), then malloc's heap (three),
      // for malloc called by its own start-up (_dl_non_dynamic_init), before
      // RELRO's mprotect; stdio's buffer then fits in that heap.
      {.forms = {{{SYS_brk, 0}}}, .at_most = 5},
      // The thread's robust futex list and restartable sequences,
      // registered with glibc's sizes and signature, never unregistered.
      {.forms = {{{SYS_set_robust_list, 0, {wide(1, 24)}}}}, .at_most = 1},
      {.forms = {{{SYS_rseq, 0, {{1, {32}}, {2, {0}}, {3, {0x53053053}}}}}},
       .at_most = 1},
      // Its own stack's limit, read: pid 0, and no new limit.
      {.forms =
           {{{SYS_prlimit64, 0, {{0, {0}}, {1, {RLIMIT_STACK}}, wide(2, 0)}}}},
       .at_most = 1},
      // Its own path, by the link /proc/self/exe (2.36 with readlink, 2.41
      // with readlinkat), into a buffer of PATH_MAX.
      {.forms = {{{SYS_readlink, 0, {{2, {PATH_MAX}}}}, 0},
                 {{SYS_readlinkat,
                   0,
                   {{0, {static_cast<std::uint32_t>(AT_FDCWD)}},
                    {3, {PATH_MAX}}}},
                  1}},
       .at_most = 1,
       .path = "/proc/self/exe"},
      // malloc's random seed: 8 bytes, without waiting for entropy.
      {.forms = {{{SYS_getrandom, 0, {wide(1, 8), {2, {GRND_NONBLOCK}}}}}},
       .at_most = 1},
      // RELRO: relocated data made read-only, never executable.
      {.forms = {{{SYS_mprotect, 0, {wide(2, PROT_READ)}}}}, .at_most = 1},
      // stdio's look at stdout's status: 2.41 with fstat, 2.36 with
      // newfstatat and an empty path (given a path, the kernel would look
      // that up instead).
      {.forms = {{{SYS_fstat, 0, {{0, {1}}}}},
                 {{SYS_newfstatat, 0, {{0, {1}}, {3, {AT_EMPTY_PATH}}}}, 1}},
       .at_most = 1,
       .path = ""},
      // Then, where stdout is a device but no pty, whether it is a terminal.
      {.forms = {{{SYS_ioctl, 0, {{0, {1}}, {1, {TCGETS}}}}}},
       .at_most = 1,
       .only_if = stdout_is_a_device_but_no_pty,
       .only_if_says = "stdout is a character device but no pty"},
  };
  all.insert(all.end(), glibc.begin(), glibc.end());
  return all;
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

} // namespace

std::string try_listening() {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
  const std::vector<sock_filter> filter = seccomp_filter(
      {{SYS_getppid, SECCOMP_RET_USER_NOTIF}}, SECCOMP_RET_ALLOW);
  auto [handover, handover_in_child] = make_socket_pair(SOCK_SEQPACKET);
  const Shared<NotStarted> note;
  const pid_t child = or_throw(fork(), "fork");
  if (child == 0) {
    if (dup2(handover_in_child.get(), kListenerHandover) < 0)
      give_up(*note, "dup2");
    if (const char *failed_call = enter_jail(filter, true))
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
    why = note->call ? describe(*note)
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

namespace {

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

// AT_SECURE in a process's auxiliary vector: 1 where the kernel marked its
// start secure, 0 where it did not, -1 where it cannot be read.
int secure_start(pid_t pid) {
  const std::string auxv = slurp(proc_entry(pid, "auxv"));
  for (size_t at = 0; at + 16 <= auxv.size(); at += 16) {
    std::uint64_t entry[2];
    std::memcpy(entry, auxv.data() + at, sizeof entry);
    if (entry[0] == AT_SECURE)
      return entry[1] != 0;
  }
  return -1;
}

// Where a process stands among the processes of its session, as
// Listened::standing says, from /proc/PID/stat and status.
std::string standing_of(pid_t pid) {
  // "PID (COMM) STATE PPID PGRP SESSION TTY_NR TPGID ...": COMM may hold
  // anything, so the fields are read after its last ')'.
  const std::string stat = slurp(proc_entry(pid, "stat"));
  const size_t comm_end = stat.rfind(')');
  long ppid = 0, group = 0, session = 0, terminal = 0, foreground = 0;
  char state;
  std::istringstream fields(stat.substr(comm_end + 1));
  if (comm_end == std::string::npos ||
      !(fields >> state >> ppid >> group >> session >> terminal >> foreground))
    return "not read";
  const auto who = [&](long leader) {
    return leader == pid ? "it" : leader == ppid ? "its parent" : "another";
  };
  std::string standing = std::string(who(session)) + " leads its session, " +
                         who(group) + " its group, " +
                         (foreground <= 0       ? "no terminal"
                          : foreground == group ? "in the foreground"
                                                : "in the background");
  // "NSpid:" lists its pid in each PID namespace, its own last.
  std::istringstream status(slurp(proc_entry(pid, "status")));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("NSpid:") && line.ends_with("\t1"))
      standing += ", PID 1";
  return standing;
}

// The signals in a mask of /proc/PID/status ("SigIgn:\t0000000000001000"),
// by number: bit N - 1 stands for signal N.
std::vector<int> signals_in(const std::string &status, std::string_view field) {
  const size_t at = status.find("\n" + std::string(field) + ":\t");
  std::vector<int> signals;
  if (at == std::string::npos)
    return signals;
  const unsigned long long mask =
      std::stoull(status.substr(at + field.size() + 3, 16), nullptr, 16);
  for (int sig = 1; sig <= 64; ++sig)
    if (mask >> (sig - 1) & 1)
      signals.push_back(sig);
  return signals;
}

// The text at an address in a process's memory, up to its NUL and at most
// PATH_MAX bytes; none where it cannot be read to its NUL.
std::optional<std::string> text_at(pid_t pid, std::uint64_t address) {
  const Fd memory(open(proc_entry(pid, "mem").c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  char chunk[256];
  while (memory.get() >= 0 && text.size() < PATH_MAX) {
    const ssize_t n = pread(memory.get(), chunk, sizeof chunk,
                            static_cast<off_t>(address + text.size()));
    if (n <= 0) // past the end of its mapping, or no mapping at all
      break;
    const char *end = static_cast<const char *>(
        std::memchr(chunk, '\0', static_cast<size_t>(n)));
    text.append(chunk, end ? end - chunk : n);
    if (end)
      return text;
  }
  return std::nullopt;
}

// Whether the call is still the one that waits: what was read of its
// process since it was received is then that call's, not a successor's.
bool still_waiting(int listener, const seccomp_notif &call) {
  std::uint64_t id = call.id;
  return ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
}

// Whether the call is an x86-64 call, whose numbers the filter and the
// list name; a call of another ABI (i386, x32) is stopped unnamed.
bool of_x86_64(const seccomp_notif &call) {
  return call.data.arch == AUDIT_ARCH_X86_64 &&
         call.data.nr < __X32_SYSCALL_BIT;
}

// How a stopped call is reported: its name, number and arguments, then
// why, if it is one the jail admits.
std::string stopped_at(const seccomp_notif &call, const std::string &why) {
  const unsigned number = call.data.nr;
  const auto named = kCallNames.find(number);
  const std::string name = !of_x86_64(call) ? "a call of another ABI"
                           : named != kCallNames.end()
                               ? std::string(named->second)
                               : "an unnamed call";
  std::ostringstream report;
  report << "stopped by the jail at its call to " << name << " (" << number
         << "), arguments" << std::hex << std::showbase;
  for (std::uint64_t argument : call.data.args)
    report << ' ' << argument;
  if (!why.empty())
    report << ": " << why;
  return report.str();
}

// Receives the call that waits on the listener. Returns 0, or the error:
// ENOENT where its caller gave it up before it was received.
int receive_call(int listener, seccomp_notif &call) {
  // EINTR: this process, not the caller, was interrupted; it asks again.
  while (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) < 0)
    if (errno != EINTR)
      return errno;
  return 0;
}

// Why a call that the admission names is not let go on, as the `times`th
// of its calls; "" where it is.
std::string check_admitted(const Jail::Admission &admission, int times,
                           int path_argument, const seccomp_notif &call) {
  const auto pid = static_cast<pid_t>(call.pid);
  if (times > admission.at_most)
    return "made " + std::to_string(times) +
           " times, where the start-up makes it at most " +
           std::to_string(admission.at_most);
  if (admission.only_if && !admission.only_if(pid))
    return std::string("admitted only where ") + admission.only_if_says;
  if (admission.path && path_argument >= 0) {
    const std::optional<std::string> path =
        text_at(pid, call.data.args[path_argument]);
    if (path != admission.path)
      return std::string("it names ") +
             (path ? '"' + *path + '"' : "no readable path") +
             ", where only \"" + admission.path + "\" is admitted";
  }
  return "";
}

} // namespace

Jail::Jail(const StartingExec &exec, bool listening, bool starts_secure,
           Jailing jailing)
    : jailing_(jailing), admitted_(admitted(exec, listening, starts_secure)),
      times_(admitted_.size(), 0) {
  if (jailing == Jailing::Watching) {
    // Every call waits on the listener but the child's handover of it.
    if (listening)
      filter_ = seccomp_filter(
          {{SYS_sendmsg, SECCOMP_RET_ALLOW, {{0, {kListenerHandover}}}}},
          SECCOMP_RET_USER_NOTIF);
    return;
  }
  const std::uint32_t counted =
      listening ? SECCOMP_RET_USER_NOTIF : SECCOMP_RET_ALLOW;
  std::vector<SeccompRule> rules = writes_to_stdout(counted);
  for (const Admission &admission : admitted_)
    for (const Form &form : admission.forms) {
      rules.push_back(form.rule);
      rules.back().action = admission.at_most ? counted : SECCOMP_RET_ALLOW;
    }
  filter_ = seccomp_filter(rules, listening ? SECCOMP_RET_USER_NOTIF
                                            : SECCOMP_RET_KILL_PROCESS);
}

Jail::~Jail() = default;

const char *enter_jail(const std::vector<sock_filter> &filter, bool listening,
                       bool keep_privileges) {
  if (!listening)
    return load_filter(filter, 0, nullptr, keep_privileges);
  int listener;
  if (const char *failed_call = load_filter(
          filter, SECCOMP_FILTER_FLAG_NEW_LISTENER, &listener, keep_privileges))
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

std::string Jail::answer_waiting_call(int listener) {
  seccomp_notif call{};
  if (const int error = receive_call(listener, call))
    return error == ENOENT ? ""
                           : "the jail could not answer: " +
                                 failed("SECCOMP_IOCTL_NOTIF_RECV", error);
  if (!of_x86_64(call) && jailing_ == Jailing::Stopping)
    return stopped_at(call, "");
  const std::optional<std::string> why_not = judge(call);
  if (!why_not)
    return stopped_at(call, "");
  // Once the process has been looked at, the call must still be the one
  // that waits: what was read may otherwise be another's.
  if (!still_waiting(listener, call))
    return "";
  if (!why_not->empty())
    return stopped_at(call, *why_not);
  const std::string not_let_go_on = let_go_on(listener, call);
  return not_let_go_on.empty() ? ""
                               : "the jail could not answer: " + not_let_go_on;
}

std::optional<std::string> Jail::judge(const seccomp_notif &call) {
  const auto pid = static_cast<pid_t>(call.pid);
  const std::vector<SeccompRule> writes = writes_to_stdout(0);
  if (std::any_of(writes.begin(), writes.end(),
                  [&](auto &rule) { return matches(rule, call.data); })) {
    if (listened_.writes++ == 0) {
      listened_.descriptors = descriptors_of(pid);
      listened_.secure = secure_start(pid);
      listened_.standing = standing_of(pid);
      const std::string status = slurp(proc_entry(pid, "status"));
      listened_.ignored = signals_in(status, "SigIgn");
      listened_.blocked = signals_in(status, "SigBlk");
    }
    return "";
  }
  if (jailing_ == Jailing::Watching)
    return "";
  for (size_t i = 0; i < admitted_.size(); ++i) {
    const Admission &admission = admitted_[i];
    const auto form =
        std::find_if(admission.forms.begin(), admission.forms.end(),
                     [&](const Form &f) { return matches(f.rule, call.data); });
    if (form != admission.forms.end())
      return check_admitted(admission, ++times_[i], form->path_argument, call);
  }
  return std::nullopt;
}
