// The seccomp jail: what it admits and why, and both sides of its listener.
#include "jail.hpp"

#include <asm/prctl.h>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string_view>

#include "seccomp.hpp"

namespace {

// The system's clocks, and the process's and thread's own CPU clocks. A
// clock id below 0 names another process's CPU clock.
const ArgumentIs kOwnClock = {
    .argument = 0,
    .values = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_PROCESS_CPUTIME_ID,
               CLOCK_THREAD_CPUTIME_ID, CLOCK_MONOTONIC_RAW,
               CLOCK_REALTIME_COARSE, CLOCK_MONOTONIC_COARSE, CLOCK_BOOTTIME,
               CLOCK_TAI}};

// The terminal's settings asked for anew, as glibc 2.42 and later ask
// (TCGETS2: its header is at odds with <termios.h>).
constexpr std::uint32_t kTcgets2 = 0x802c542a;

// Whether the program under test links glibc, which needs two exceptions.
constexpr bool kGlibc = std::string_view(DORVENQUIL_LIBC) == "glibc";

// x86-64 system calls by number, from the kernel's headers.
const std::map<unsigned, std::string_view> kCallNames = {
#include "call_names.inc"
};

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

// What to report where the parent could not answer: the call that failed,
// errno saying why.
std::string could_not(const char *call) {
  return std::string("the jail could not answer: ") + call + ": " +
         std::strerror(errno);
}

} // namespace

std::vector<sock_filter> admit_only_calls_on_itself_and_its_output() {
  const std::uint32_t admit = SECCOMP_RET_ALLOW;
  std::vector<SeccompRule> admitted = {
      // Its memory. A mapping must be anonymous: one of a file reaches the
      // file.
      {SYS_brk, admit},
      {SYS_mmap, admit, {{.argument = 4, .values = {~0U}}}},
      {SYS_munmap, admit},
      {SYS_mremap, admit},
      {SYS_mprotect, admit},
      {SYS_madvise, admit},
      // Its thread's set-up: the thread pointer, and where the kernel
      // reports on the thread.
      {SYS_arch_prctl, admit, {{.argument = 0, .values = {ARCH_SET_FS}}}},
      {SYS_set_tid_address, admit},
      {SYS_set_robust_list, admit},
      {SYS_rseq, admit},
      // Its own signals' dispositions and mask. Sending one, even to
      // itself, is not admitted.
      {SYS_rt_sigaction, admit},
      {SYS_rt_sigprocmask, admit},
      {SYS_rt_sigreturn, admit},
      {SYS_sigaltstack, admit},
      // The time, on the system's clocks or its own, and sleeping.
      {SYS_clock_gettime, admit, {kOwnClock}},
      {SYS_clock_getres, admit, {kOwnClock}},
      {SYS_clock_nanosleep, admit, {kOwnClock}},
      {SYS_gettimeofday, admit},
      {SYS_time, admit},
      {SYS_nanosleep, admit},
      // Randomness.
      {SYS_getrandom, admit},
      // Reading its own limits: pid 0, and no new limit (a null pointer,
      // both halves).
      {SYS_getrlimit, admit},
      {SYS_prlimit64,
       admit,
       {{.argument = 0, .values = {0}},
        {.argument = 2, .values = {0}},
        {.argument = 2, .values = {0}, .high = true}}},
      // The descriptors it was handed: writing, and their status, and the
      // terminal queries a C library's stdio makes. Other ioctl() requests
      // change the terminal or the file, or type on the terminal.
      {SYS_write, admit},
      {SYS_writev, admit},
      {SYS_fstat, admit},
      {SYS_ioctl,
       admit,
       {{.argument = 1, .values = {TCGETS, kTcgets2, TIOCGWINSZ}}}},
      // Its end.
      {SYS_exit, admit},
      {SYS_exit_group, admit},
      // Not the program's: the child's handover of the listener, on a
      // descriptor that its exec closes.
      {SYS_sendmsg, admit, {{.argument = 0, .values = {kListenerHandover}}}},
  };
  // glibc's exceptions, whose path a filter cannot read: its start-up reads
  // the link /proc/self/exe, and glibc 2.36 asks fstat as newfstatat(fd,
  // "", AT_EMPTY_PATH). The kernel still looks up a path given with that
  // flag, so on glibc builds any link may be read, and an absolute path's
  // status too.
  if (kGlibc) {
    admitted.push_back({SYS_readlink, admit});
    admitted.push_back({SYS_readlinkat, admit});
    admitted.push_back({SYS_newfstatat,
                        admit,
                        {{.argument = 0, .values = {0, 1, 2}},
                         {.argument = 3, .values = {AT_EMPTY_PATH}}}});
  }
  return seccomp_filter(admitted, SECCOMP_RET_USER_NOTIF);
}

const char *put_under_filter(const std::vector<sock_filter> &filter) {
  int listener;
  if (const char *failed =
          install(filter, SECCOMP_FILTER_FLAG_NEW_LISTENER, &listener))
    return failed;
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

std::string answer_waiting_call(int listener, pid_t child, bool &started) {
  seccomp_notif call{};
  if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) < 0)
    return errno == ENOENT || errno == EINTR // its caller has gone
               ? ""
               : could_not("SECCOMP_IOCTL_NOTIF_RECV");
  const bool x86_64 =
      call.data.arch == AUDIT_ARCH_X86_64 && call.data.nr < __X32_SYSCALL_BIT;
  if (!started && static_cast<pid_t>(call.pid) == child && x86_64 &&
      call.data.nr == SYS_execve) {
    seccomp_notif_resp go_on{};
    go_on.id = call.id;
    go_on.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    started = true;
    return ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &go_on) == 0 ||
                   errno == ENOENT
               ? ""
               : could_not("SECCOMP_IOCTL_NOTIF_SEND");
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
