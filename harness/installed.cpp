#include "installed.hpp"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "descriptors.hpp"
#include "jail.hpp"

namespace fs = std::filesystem;

namespace {

// Whether this process has the capability in its effective set.
bool capable(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
  return syscall(SYS_capget, &header, sets) == 0 &&
         (sets[capability / 32].effective & (1U << (capability % 32)));
}

// A copy owned by nobody or nogroup (65534), set-user-ID or set-group-ID:
// started by root, the kernel marks its start secure (AT_SECURE).
fs::path install_setid_copy(const std::string &executable, bool set_uid,
                            const fs::path &dir) {
  constexpr unsigned kNobody = 65534; // and nogroup
  const fs::path copy = dir / "installed" / "dorvenquil";
  fs::create_directory(copy.parent_path());
  fs::copy_file(executable, copy);
  // chown() clears the set-ID bits, so they are set after it.
  check(chown(copy.c_str(), set_uid ? kNobody : -1U, set_uid ? -1U : kNobody),
        "chown");
  // Without CAP_FSETID, the kernel drops a set-group-ID bit for a group
  // its setter is not in.
  const mode_t mode = set_uid ? 04755 : 02755;
  struct stat st;
  check(chmod(copy.c_str(), mode), "chmod");
  check(stat(copy.c_str(), &st), "stat");
  if ((st.st_mode & 07777) != mode)
    throw std::runtime_error("chmod: the set-ID bit did not hold");
  return copy;
}

} // namespace

std::string why_no_setid_start() {
  if (geteuid() != 0)
    return "a set-ID start: not root. Only root may install a copy set-ID to "
           "another user or group and start it so: tests run by another "
           "user are the usual cause";
  // The child puts itself under the filter without no_new_privs, which
  // takes CAP_SYS_ADMIN; where the jail listens, the listener reads the
  // program's descriptors, auxiliary vector and memory through /proc, which
  // a set-ID program, not dumpable, keeps from whoever lacks CAP_SYS_PTRACE.
  if (!capable(CAP_SYS_ADMIN))
    return "a set-ID start: the tests lack CAP_SYS_ADMIN, to jail it without "
           "no_new_privs. A container's default capabilities (Docker's, "
           "Podman's) are the usual cause";
  if (why_the_jail_cannot_listen().empty() && !capable(CAP_SYS_PTRACE))
    return "a set-ID start: the tests lack CAP_SYS_PTRACE, to watch it. A "
           "container's default capabilities (Docker's, Podman's) are the "
           "usual cause";
  if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1)
    return "a set-ID start: the tests run with no_new_privs, and the kernel "
           "then starts a set-ID file as its caller. A seccomp filter of "
           "whatever started them, or a container run with "
           "no-new-privileges, is the usual cause";
  struct statvfs mount;
  if (statvfs(DORVENQUIL_SCRATCH, &mount) < 0)
    return std::string("statvfs: ") + std::strerror(errno);
  if (mount.f_flag & ST_NOSUID)
    return "a set-ID start: the build directory is on a file system mounted "
           "nosuid. A container's or a host's mount options are the usual "
           "cause";
  return "";
}

std::string install(const Situation &s, const std::string &executable,
                    const fs::path &scratch, const fs::path &cwd) {
  if (s.empty_root) { // the root is the working directory
    fs::copy_file(executable, cwd / "dorvenquil");
    return "/dorvenquil";
  }
  if (!s.link.empty()) {
    fs::create_symlink(executable, cwd / s.link);
    return "./" + std::string(s.link);
  }
  if (s.installed == Installed::Plain)
    return executable;
  return install_setid_copy(executable, s.installed == Installed::SetUserId,
                            scratch);
}
