// probe_machine DIR: prints what this machine refuses of what the tests
// need, a word a line, asking the machine itself rather than the tests:
//   userns          a user namespace in which the process may chroot()
//   chroot          chroot()
//   chroot_refusal  refusing chroot() to a program, by taking
//                   CAP_SYS_CHROOT out of its bounding set (gVisor gives
//                   it back)
//   personality     turning address-space randomization off
//   ptrace          being traced by its parent
//   listener        a seccomp listener that can let a waiting call go on
//   hangup          a terminal hung up once its master has closed
//   tostop          a background job stopped at a write to a terminal with
//                   tostop
//   interrupt       ^C typed on a terminal interrupting its foreground job
//   timens          a time namespace whose clocks can be moved
//   setid           a set-group-ID copy in DIR started as such (AT_SECURE),
//                   jailed and watched: root, with CAP_SYS_ADMIN and
//                   CAP_SYS_PTRACE, no no_new_privs, no nosuid mount
// .ci/run lets a test be skipped only where this names what it needs.
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/auxv.h>
#include <sys/ioctl.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// Whether `probe` returns true in a child of its own, within 5 s. Its
// stdout is /dev/null, so that nothing it leaves behind holds the caller's.
bool allowed(bool (*probe)()) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(5);
    dup2(open("/dev/null", O_WRONLY), 1);
    _exit(probe() ? 0 : 1);
  }
  int status;
  return child > 0 && waitpid(child, &status, 0) == child &&
         WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool user_namespace() {
  return unshare(CLONE_NEWUSER) == 0 && chroot("/") == 0;
}

bool chroot_root() { return chroot("/") == 0; }

bool no_randomization() {
  const int persona = personality(0xffffffff);
  return persona >= 0 && personality(persona | ADDR_NO_RANDOMIZE) >= 0;
}

bool traced() { return ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0; }

// Passes a descriptor over a socket, or receives one (-1 where none came).
int pass(int socket, int fd) {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (fd >= 0) {
    cmsghdr *rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof fd);
    std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
    return sendmsg(socket, &message, 0) == 1 ? fd : -1;
  }
  if (recvmsg(socket, &message, 0) != 1 || !CMSG_FIRSTHDR(&message))
    return -1;
  std::memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof fd);
  return fd;
}

// A child of this one sends getppid() to a listener of its own, and hands
// the listener over; this one lets the call go on.
bool listening() {
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sockets) < 0)
    return false;
  const pid_t caller = fork();
  if (caller == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getppid, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
    const sock_fprog program{sizeof filter / sizeof filter[0], filter};
    const long listener =
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
            ? syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                      SECCOMP_FILTER_FLAG_NEW_LISTENER, &program)
            : -1;
    if (listener < 0 || pass(sockets[1], static_cast<int>(listener)) < 0)
      _exit(1);
    syscall(SYS_getppid);
    _exit(0);
  }
  close(sockets[1]);
  const int listener = pass(sockets[0], -1);
  seccomp_notif call{};
  bool went_on = false;
  if (listener >= 0 && ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) == 0) {
    seccomp_notif_resp go_on{};
    go_on.id = call.id;
    go_on.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    went_on = ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &go_on) == 0;
  }
  kill(caller, SIGKILL); // where its call still waits
  return went_on;
}

// Arguments by which the probe runs again as a program of its own.
constexpr const char *kTryChroot = "--try-chroot";
constexpr const char *kSaySecure = "--say-secure";

// How a child that execs `argv` ends: its exit status, or -1.
int exit_status_of(const char *path, const char *const argv[]) {
  const pid_t child = fork();
  if (child == 0) {
    execv(path, const_cast<char *const *>(argv));
    _exit(127);
  }
  int status;
  return waitpid(child, &status, 0) == child && WIFEXITED(status)
             ? WEXITSTATUS(status)
             : -1;
}

// The program it execs no longer has CAP_SYS_CHROOT, as refuse arranges.
bool chroot_can_be_refused() {
  if (geteuid() == 0 && prctl(PR_CAPBSET_DROP, CAP_SYS_CHROOT, 0, 0, 0) < 0)
    return false;
  const char *const argv[] = {"probe_machine", kTryChroot, nullptr};
  return exit_status_of("/proc/self/exe", argv) == 1;
}

// A new terminal's two sides; -1 where one cannot be had.
struct Pty {
  int master = -1;
  int slave = -1;
};
Pty open_pty() {
  Pty pty;
  pty.master = posix_openpt(O_RDWR | O_NOCTTY);
  if (pty.master >= 0 && grantpt(pty.master) == 0 && unlockpt(pty.master) == 0)
    pty.slave = open(ptsname(pty.master), O_RDWR | O_NOCTTY);
  return pty;
}

bool hung_up() {
  Pty pty = open_pty();
  close(pty.master);
  termios mode;
  return pty.slave >= 0 && tcgetattr(pty.slave, &mode) < 0 && errno == EIO;
}

// A session of its own with the terminal as its controlling terminal.
bool take_terminal(const Pty &pty) {
  return pty.slave >= 0 && setsid() >= 0 && ioctl(pty.slave, TIOCSCTTY, 0) == 0;
}

bool background_writer_stopped() {
  Pty pty = open_pty();
  termios mode;
  if (!take_terminal(pty) || tcgetattr(pty.slave, &mode) < 0)
    return false;
  mode.c_lflag |= TOSTOP;
  tcsetattr(pty.slave, TCSANOW, &mode);
  const pid_t job = fork();
  if (job == 0) {
    setpgid(0, 0);
    (void)!write(pty.slave, "x", 1);
    _exit(0);
  }
  int status;
  waitpid(job, &status, WUNTRACED);
  kill(job, SIGKILL);
  return WIFSTOPPED(status) && WSTOPSIG(status) == SIGTTOU;
}

bool interrupted_by_ctrl_c() {
  Pty pty = open_pty();
  const pid_t job = fork();
  if (job == 0) {
    alarm(2); // where ^C does not end it
    if (take_terminal(pty))
      pause();
    _exit(0);
  }
  usleep(100'000); // until the job has taken the terminal
  (void)!write(pty.master, "\x03", 1);
  int status;
  waitpid(job, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGINT;
}

bool time_namespace() {
  if (unshare(CLONE_NEWTIME) < 0 &&
      (errno != EPERM || unshare(CLONE_NEWUSER | CLONE_NEWTIME) < 0))
    return false;
  const int offsets = open("/proc/self/timens_offsets", O_WRONLY);
  return offsets >= 0 && write(offsets, "monotonic 1 0\n", 14) == 14;
}

// Where a set-ID copy may be made: the directory the tests build in.
const char *setid_dir = ".";

bool started_secure() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, sets) < 0)
    return false;
  for (const int capability : {CAP_SYS_ADMIN, CAP_SYS_PTRACE})
    if (!(sets[capability / 32].effective & (1U << (capability % 32))))
      return false;
  const std::string copy = std::string(setid_dir) + "/probe-setid";
  std::error_code error;
  const bool made = std::filesystem::copy_file("/proc/self/exe", copy, error) &&
                    chown(copy.c_str(), -1U, 65534) == 0 &&
                    chmod(copy.c_str(), 02755) == 0;
  const char *const argv[] = {"probe-setid", kSaySecure, nullptr};
  const bool secure = made && exit_status_of(copy.c_str(), argv) == 1;
  unlink(copy.c_str());
  return secure;
}

} // namespace

int main(int argc, char **argv) {
  if (argc > 1 && std::strcmp(argv[1], kTryChroot) == 0)
    return chroot("/") < 0 && errno == EPERM;
  if (argc > 1 && std::strcmp(argv[1], kSaySecure) == 0)
    return getauxval(AT_SECURE) == 1;
  if (argc > 1)
    setid_dir = argv[1];
  const struct {
    const char *name;
    bool (*probe)();
  } needs[] = {{"userns", user_namespace},
               {"chroot", chroot_root},
               {"chroot_refusal", chroot_can_be_refused},
               {"personality", no_randomization},
               {"ptrace", traced},
               {"listener", listening},
               {"hangup", hung_up},
               {"tostop", background_writer_stopped},
               {"interrupt", interrupted_by_ctrl_c},
               {"timens", time_namespace},
               {"setid", started_secure}};
  for (const auto &need : needs)
    if (!allowed(need.probe))
      std::puts(need.name);
}
