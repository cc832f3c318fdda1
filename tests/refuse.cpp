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
// - chroot: refused as in a container without CAP_SYS_CHROOT;
// - close_range: Linux before 5.9 lacks it (ENOSYS), and container profiles
//   older than it refuse it (EPERM);
// - listener: a seccomp filter with a listener of its own, which Linux
//   before 5.0 and gVisor lack (EINVAL), and which a supervisor that holds
//   the listener of the process's filters denies (EBUSY);
// - continue: letting a call that waits on a listener go on, which Linux
//   before 5.5 lacks (EINVAL).
// Where the machine keeps refuse from refusing a call so (it gives chroot()
// back, or has no listener to refuse to let a call go on), or refuses what
// the command would turn to (chroot refused alone, a user namespace),
// refuse says which refusal of the machine's stops it (refusals.hpp), in
// the words by which ctest skips a test, and exits 77. The filter goes in
// without no_new_privs where the kernel lets it (root with CAP_SYS_ADMIN),
// so that set-ID programs still start as such under it.
// The tests run the start-up limits, the empty root and the whole table
// under it, to show what they do there.
#include <linux/capability.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "refusals.hpp"
#include "seccomp.hpp"

namespace {

// Linux, and Linux32 and UNAME26 alone and together; and the query.
const std::vector<std::uint64_t> kPersonasLetThrough = {0x0, 0x8, 0x20000,
                                                        0x20008, 0xffffffff};

// The exit status where this machine's refusal keeps refuse from doing what
// it was asked: automake's for a skipped test, apart from refuse's own
// failures (1, 2 and 127). ctest skips by the words refuse prints, not by
// this status.
constexpr int kCannotRefuse = 77;

struct Request {
  int error = 0;
  std::vector<std::string> calls;
  char **command = nullptr;
};

[[noreturn]] void usage() {
  std::fputs("usage: refuse EPERM|ENOSYS|EINVAL|EBUSY "
             "personality|ptrace|unshare|chroot|close_range|listener|continue"
             "... -- COMMAND [ARG...]\n",
             stderr);
  std::exit(2);
}

Request read_request(int argc, char **argv) {
  if (argc < 2)
    usage();
  Request r;
  const std::string error = argv[1];
  r.error = error == "EPERM"    ? EPERM
            : error == "ENOSYS" ? ENOSYS
            : error == "EINVAL" ? EINVAL
            : error == "EBUSY"  ? EBUSY
                                : 0;
  int at = 2;
  for (; at < argc && std::strcmp(argv[at], "--") != 0; ++at)
    r.calls.emplace_back(argv[at]);
  if (r.error == 0 || at + 1 >= argc)
    usage();
  r.command = argv + at + 1;
  return r;
}

// The rules that refuse the calls, and whether chroot() is among them.
std::vector<SeccompRule> rules_for(const Request &r, bool &refuse_chroot) {
  const std::uint32_t refusal = SECCOMP_RET_ERRNO | std::uint32_t(r.error);
  std::vector<SeccompRule> rules;
  for (const std::string &call : r.calls) {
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
    else if (call == "continue")
      rules.push_back(
          {SYS_ioctl,
           refusal,
           {{.argument = 1, .values = {SECCOMP_IOCTL_NOTIF_SEND}}}});
    else if (call == "chroot")
      refuse_chroot = true;
    else
      usage();
  }
  return rules;
}

// The refusal of this machine's that keeps refuse from refusing a call as
// asked, or the command from turning where it would, if any.
const char *cannot_refuse(const Request &r) {
  const auto asked = [&](const char *call) {
    return std::find(r.calls.begin(), r.calls.end(), call) != r.calls.end();
  };
  if (asked("chroot") && !why_refused("cap_drop").empty())
    return "cap_drop";
  if (asked("chroot") && !asked("unshare") && !why_refused("userns").empty())
    return "userns";
  if (asked("continue") && !why_refused("listener").empty())
    return "listener";
  return nullptr;
}

// Takes CAP_SYS_CHROOT out of the bounding set, so that no program run
// after it has the capability: chroot() then fails with EPERM, as with
// `docker run --cap-drop SYS_CHROOT`. Where it is out already, or the user
// is not root and gets none at exec, there is nothing to take.
bool drop_chroot_capability() {
  return prctl(PR_CAPBSET_READ, CAP_SYS_CHROOT, 0, 0, 0) == 0 ||
         prctl(PR_CAPBSET_DROP, CAP_SYS_CHROOT, 0, 0, 0) == 0 ||
         (errno == EPERM && geteuid() != 0);
}

} // namespace

int main(int argc, char **argv) {
  const Request r = read_request(argc, argv);
  if (const char *word = cannot_refuse(r)) {
    std::fprintf(stderr, "refuse: %s\n", refused_of({word}).c_str());
    return kCannotRefuse;
  }
  bool refuse_chroot = false;
  const std::vector<sock_filter> filter =
      seccomp_filter(rules_for(r, refuse_chroot), SECCOMP_RET_ALLOW);
  // Without no_new_privs where the kernel allows it; else with it.
  if (load_filter(filter, 0, nullptr, true) && load_filter(filter)) {
    std::perror("refuse: seccomp");
    return 1;
  }
  if (refuse_chroot && !drop_chroot_capability()) {
    std::perror("refuse: prctl(PR_CAPBSET_DROP, CAP_SYS_CHROOT)");
    return 1;
  }
  execvp(r.command[0], r.command);
  std::perror(("refuse: execvp(" + std::string(r.command[0]) + ")").c_str());
  return 127;
}
