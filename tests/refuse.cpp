// refuse ERROR CALL... -- COMMAND [ARG...]
//
// Runs COMMAND with each CALL (personality, ptrace, unshare) refused with
// ERROR (EPERM or ENOSYS), as a container's seccomp profile refuses it, and
// chroot refused as in a container without CAP_SYS_CHROOT. Docker's and
// Podman's default profiles let personality() through only for the
// personas below, and refuse it otherwise, Docker's with EPERM and Podman's
// with ENOSYS; some sandboxes refuse ptrace(); Docker's default profile
// refuses unshare() with EPERM. The tests run the start-up limits and the
// empty root under it, to show what they do there.
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "seccomp.hpp"

namespace {

// Linux, and Linux32 and UNAME26 alone and together; and the query.
const std::vector<std::uint32_t> kPersonasLetThrough = {0x0, 0x8, 0x20000,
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
  std::fputs("usage: refuse EPERM|ENOSYS personality|ptrace|unshare|chroot... "
             "-- COMMAND [ARG...]\n",
             stderr);
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2)
    return usage();
  const std::string error_name = argv[1];
  const int error = error_name == "EPERM"    ? EPERM
                    : error_name == "ENOSYS" ? ENOSYS
                                             : 0;
  if (error == 0)
    return usage();
  const std::uint32_t refusal = SECCOMP_RET_ERRNO | std::uint32_t(error);

  std::vector<SeccompRule> rules;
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
    else if (call == "chroot") {
      if (!drop_chroot_capability()) {
        std::perror("prctl(PR_CAPBSET_DROP, CAP_SYS_CHROOT)");
        return 1;
      }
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
  execvp(command[0], command);
  std::perror(("execvp(" + std::string(command[0]) + ")").c_str());
  return 127;
}
