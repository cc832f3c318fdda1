// refuse ERROR CALL... -- COMMAND [ARG...]
//
// Runs COMMAND with each CALL refused with ERROR (EPERM, ENOSYS, EINVAL or
// EBUSY), as a container's seccomp profile, a sandbox or an older kernel
// refuses it:
// - personality: Docker's and Podman's default profiles let it through only
//   for the personas below, and refuse it otherwise, Docker's with EPERM and
//   Podman's with ENOSYS;
// - ptrace: some sandboxes refuse it;
// - unshare: Docker's default profile refuses it with EPERM;
// - chroot: refused as in a container without CAP_SYS_CHROOT; where the
//   machine lets a program keep the capability regardless, refuse says so
//   and exits 77;
// - close_range: Linux before 5.9 lacks it (ENOSYS), and container profiles
//   older than it refuse it (EPERM);
// - listener: a seccomp filter with a listener of its own, which Linux
//   before 5.0 and gVisor lack (EINVAL), and which a supervisor that holds
//   the listener of the process's filters denies (EBUSY);
// - continue: letting a call that waits on a listener go on, which Linux
//   before 5.5 lacks (EINVAL); where no listener can be had at all, there
//   is nothing to refuse, and refuse says so and exits 77.
// The tests run the start-up limits, the empty root and the whole table
// under it, to show what they do there.
#include <linux/capability.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "jail.hpp"
#include "seccomp.hpp"

namespace {

// Linux, and Linux32 and UNAME26 alone and together; and the query.
const std::vector<std::uint64_t> kPersonasLetThrough = {0x0, 0x8, 0x20000,
                                                        0x20008, 0xffffffff};

// Takes CAP_SYS_CHROOT out of the bounding set, so that no program run
// after it has the capability: chroot() then fails with EPERM, as with
// `docker run --cap-drop SYS_CHROOT`. Where it is out already, or the user
// is not root and gets none at exec, there is nothing to take.
bool drop_chroot_capability() {
  return prctl(PR_CAPBSET_READ, CAP_SYS_CHROOT, 0, 0, 0) == 0 ||
         prctl(PR_CAPBSET_DROP, CAP_SYS_CHROOT, 0, 0, 0) == 0 ||
         (errno == EPERM && geteuid() != 0);
}

int usage() {
  std::fputs("usage: refuse EPERM|ENOSYS|EINVAL|EBUSY "
             "personality|ptrace|unshare|chroot|close_range|listener|continue"
             "... -- COMMAND [ARG...]\n",
             stderr);
  return 2;
}

// Runs the command, or says why not.
int run(char **command) {
  execvp(command[0], command);
  std::perror(("execvp(" + std::string(command[0]) + ")").c_str());
  return 127;
}

// Whether chroot() is refused to this process: the capability leaves only
// what is exec'd after its drop, so a second refuse checks it there. Where
// the machine gives it back (gVisor), the command cannot be run as asked.
constexpr const char *kCheckChroot = "--check-chroot-is-refused";
constexpr int kCannotRefuse = 77;

int check_chroot_is_refused(char **command) {
  if (chroot("/") < 0 && errno == EPERM)
    return run(command);
  std::fputs("refuse: chroot() cannot be refused on this machine: a program "
             "started without CAP_SYS_CHROOT in its bounding set may still "
             "call it; gVisor, for one, lets it\n",
             stderr);
  return kCannotRefuse;
}

} // namespace

int main(int argc, char **argv) {
  if (argc >= 3 && std::strcmp(argv[1], kCheckChroot) == 0)
    return check_chroot_is_refused(argv + 2);
  if (argc < 2)
    return usage();
  const std::string error_name = argv[1];
  const int error = error_name == "EPERM"    ? EPERM
                    : error_name == "ENOSYS" ? ENOSYS
                    : error_name == "EINVAL" ? EINVAL
                    : error_name == "EBUSY"  ? EBUSY
                                             : 0;
  if (error == 0)
    return usage();
  const std::uint32_t refusal = SECCOMP_RET_ERRNO | std::uint32_t(error);

  std::vector<SeccompRule> rules;
  bool check_chroot = false;
  int at = 2;
  for (; at < argc && std::strcmp(argv[at], "--") != 0; ++at) {
    const std::string call = argv[at];
    if (call == "personality") {
      rules.push_back({SYS_personality,
                       SECCOMP_RET_ALLOW,
                       {{.argument = 0, .values = kPersonasLetThrough}}});
      rules.push_back({SYS_personality, refusal});
    } else if (call == "ptrace")
      rules.push_back({SYS_ptrace, refusal});
    else if (call == "unshare")
      rules.push_back({SYS_unshare, refusal});
    else if (call == "close_range")
      rules.push_back({SYS_close_range, refusal});
    else if (call == "listener")
      rules.push_back(
          {SYS_seccomp,
           refusal,
           {{.argument = 0, .values = {SECCOMP_SET_MODE_FILTER}},
            {.argument = 1, .values = {SECCOMP_FILTER_FLAG_NEW_LISTENER}}}});
    else if (call == "continue" && !why_the_jail_cannot_listen().empty()) {
      std::fprintf(stderr,
                   "refuse: no seccomp listener can be had here (%s), so "
                   "none can be refused to let a call go on. Linux before "
                   "5.0 has none, gVisor, for one, has none, and a "
                   "supervisor that holds one refuses another\n",
                   why_the_jail_cannot_listen().c_str());
      return kCannotRefuse;
    } else if (call == "continue")
      rules.push_back(
          {SYS_ioctl,
           refusal,
           {{.argument = 1, .values = {SECCOMP_IOCTL_NOTIF_SEND}}}});
    else if (call == "chroot") {
      if (!drop_chroot_capability()) {
        std::perror("prctl(PR_CAPBSET_DROP, CAP_SYS_CHROOT)");
        return 1;
      }
      check_chroot = true;
    } else
      return usage();
  }
  if (at + 1 >= argc)
    return usage();
  char **command = argv + at + 1;

  if (const char *failed = install(seccomp_filter(rules, SECCOMP_RET_ALLOW))) {
    std::perror(failed);
    return 1;
  }
  if (!check_chroot)
    return run(command);
  std::vector<char *> checked = {argv[0], const_cast<char *>(kCheckChroot)};
  checked.insert(checked.end(), command, argv + argc + 1);
  execv("/proc/self/exe", checked.data());
  std::perror("execv(/proc/self/exe)");
  return 127;
}
