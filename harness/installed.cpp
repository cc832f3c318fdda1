#include "installed.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "descriptors.hpp"

namespace fs = std::filesystem;

namespace {

// A copy owned by nobody or nogroup (65534), set-user-ID or set-group-ID:
// started by root, the kernel marks its start secure (AT_SECURE).
fs::path install_setid_copy(const std::string &executable, bool set_uid,
                            const fs::path &dir) {
  constexpr unsigned kNobody = 65534; // and nogroup
  const fs::path copy = dir / "installed" / "dorvenquil";
  fs::create_directory(copy.parent_path());
  fs::copy_file(executable, copy);
  // chown() clears the set-ID bits, so they are set after it.
  or_throw(
      chown(copy.c_str(), set_uid ? kNobody : -1U, set_uid ? -1U : kNobody),
      "chown");
  // Without CAP_FSETID, the kernel drops a set-group-ID bit for a group
  // its setter is not in.
  const mode_t mode = set_uid ? 04755 : 02755;
  struct stat st;
  or_throw(chmod(copy.c_str(), mode), "chmod");
  or_throw(stat(copy.c_str(), &st), "stat");
  if ((st.st_mode & 07777) != mode)
    throw std::runtime_error("chmod: the set-ID bit did not hold");
  return copy;
}

} // namespace

std::string install_executable(const Situation &s,
                               const std::string &executable,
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
