// probe_machine: prints what this machine refuses of what the tests need, a
// word a line, asking the machine itself rather than the tests:
//   userns       a user namespace in which the process may chroot()
//   chroot       chroot()
//   personality  turning address-space randomization off
//   ptrace       being traced by its parent
//   listener     a seccomp listener that can let a waiting call go on
// .ci/run lets a test be skipped only where this names what it needs.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Whether `probe` returns true in a child of its own, within 5 s.
bool allowed(bool (*probe)()) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(5);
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

} // namespace

int main() {
  const struct {
    const char *name;
    bool (*probe)();
  } needs[] = {{"userns", user_namespace},
               {"chroot", chroot_root},
               {"personality", no_randomization},
               {"ptrace", traced},
               {"listener", listening}};
  for (const auto &need : needs)
    if (!allowed(need.probe))
      std::puts(need.name);
}
