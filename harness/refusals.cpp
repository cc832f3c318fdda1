#include "refusals.hpp"

#include <linux/capability.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "child.hpp"
#include "installed.hpp"
#include "jail.hpp"
#include "terminals.hpp"

namespace {

const char *const kContainerProfile =
    "A container's security profile is the usual cause";

// Where the kernel lacks a call, it answers EINVAL; a profile that refuses
// it, EPERM or ENOSYS.
const char *usual_cause(int error, const char *otherwise) {
  return error == EINVAL ? NOT_ON_THIS_KERNEL("support it") : otherwise;
}

// Turning address-space randomization off, as the bench does to count the
// page faults of a start.
std::string why_no_personality() {
  return tried_in_a_child([](NotStarted &note) {
    const int persona = personality(0xffffffff);
    if (persona < 0)
      give_up(note, "personality(0xffffffff)", errno,
              usual_cause(errno, kContainerProfile));
    if (personality(persona | ADDR_NO_RANDOMIZE) < 0)
      give_up(note, "personality(ADDR_NO_RANDOMIZE)", errno,
              usual_cause(errno, kContainerProfile));
  });
}

// Being traced by its parent, as the bench counts a start's system calls.
std::string why_no_ptrace() {
  return tried_in_a_child([](NotStarted &note) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) < 0)
      give_up(note, "ptrace(PTRACE_TRACEME)", errno,
              usual_cause(errno, "A container's security profile, or "
                                 "Yama's ptrace_scope, is the usual cause"));
  });
}

// Taking chroot() away from a program: CAP_SYS_CHROOT out of the bounding
// set, as `refuse EPERM chroot` does, and then coreutils' chroot execd. A
// program that is not root has no capability to lose.
std::string why_chroot_cannot_be_refused() {
  return tried_in_a_child([](NotStarted &note) {
    const pid_t child = fork();
    if (child == 0) {
      prctl(PR_CAPBSET_DROP, CAP_SYS_CHROOT, 0, 0, 0);
      execl("/usr/sbin/chroot", "chroot", "/", "/bin/true", nullptr);
      _exit(127);
    }
    int status;
    if (waitpid(child, &status, 0) < 0)
      give_up(note, "waitpid");
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
      give_up(note, "execl(/usr/sbin/chroot)", 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
      give_up(note,
              "chroot() went on in a program started without "
              "CAP_SYS_CHROOT in its bounding set",
              0, "gVisor, for one, gives the capability back");
  });
}

std::string why_the_jail_cannot_listen_here() {
  return why_the_jail_cannot_listen();
}

} // namespace

Refused::Refused(std::string_view word, const std::string &why)
    : std::runtime_error("this machine refuses " + std::string(word) + ": " +
                         why) {}

const std::vector<Refusal> &refusals() {
  static const std::vector<Refusal> all = {
      {"limits", why_limits_are_too_low},
      {"userns", why_no_chroot_in_a_user_namespace},
      {"chroot_refusal", why_chroot_cannot_be_refused},
      {"setid", why_no_setid_start},
      {"timens", why_no_time_namespace},
      {"pidns", why_no_pid_namespace},
      {"hangup", why_no_hangup},
      {"tostop", why_no_tostop},
      {"interrupt", why_no_interrupt},
      {"listener", why_the_jail_cannot_listen_here},
      {"personality", why_no_personality},
      {"ptrace", why_no_ptrace},
  };
  return all;
}

const std::string &why_refused(std::string_view word) {
  static std::map<std::string, std::string, std::less<>> asked;
  if (const auto found = asked.find(word); found != asked.end())
    return found->second;
  for (const Refusal &refusal : refusals())
    if (refusal.word == word)
      return asked[std::string(word)] = refusal.ask();
  throw std::invalid_argument("no refusal is named " + std::string(word));
}

void require(std::string_view word) {
  if (const std::string &why = why_refused(word); !why.empty())
    throw Refused(word, why);
}
