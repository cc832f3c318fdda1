/*
 * Builds the directory a situation starts the program in, then turns it into sorted text so a
 * listing taken before the run can be compared with one taken after. make_working_directory
 * refuses to put anything in the real root; otherwise it creates the directory, one file per
 * listed name, and the script in the form the situation asks for. describe_working_directory gives
 * each entry one line through describe_entry. It walks the whole tree and reports contents only
 * for the program's own directory.
 */
#include "working_directory.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "descriptors.hpp"

namespace fs = std::filesystem;

namespace {

// An entry as one line: its name, type and mode, owner, and, with
// `contents`, what it holds (a file's size and a hash of its bytes, a
// link's target).
std::string describe_entry(const fs::path &path, const std::string &name,
                           bool contents) {
  // lstat rather than stat, so a symlink is described as itself, and a link whose target is
  // missing still gets a line.
  struct stat st;
  or_throw(lstat(path.c_str(), &st), "lstat");
  std::ostringstream line;
  // The full st_mode goes out in octal, type bits included: a regular file with 0644 reads
  // "100644". std::dec then restores decimal for the uid and gid.
  line << name << " mode " << std::oct << st.st_mode << std::dec << " owner "
       << st.st_uid << ':' << st.st_gid;
  // Only a regular file is read: opening a FIFO would wait for a writer.
  if (contents && S_ISREG(st.st_mode))
    line << " size " << st.st_size << " hash "
         << std::hash<std::string>{}(slurp(path));
  else if (contents && S_ISLNK(st.st_mode))
    line << " -> " << fs::read_symlink(path).string();
  return line.str();
}

} // namespace

void make_working_directory(const Situation &s, const fs::path &cwd,
                            const fs::path &marker) {
  // For the real root nothing is made. Any request to add a link, files or a script, or to empty
  // it, throws instead.
  if (s.cwd == WorkingDirectory::Root) {
    if (s.empty_root || !s.link.empty() || !s.files.empty() ||
        s.script != Script::None)
      throw std::invalid_argument("nothing is put in the real root");
    return;
  }
  fs::create_directory(cwd);
  // Each file holds its own name and a newline, e.g. "a" holds "a\n", so files differ in content
  // and in hash.
  for (std::string_view file : s.files)
    create_file(cwd / file, std::string(file) + '\n');
  const fs::path script = cwd / "dorvenquil_1.04.sh";
  switch (s.script) {
  case Script::None:
    break;
  case Script::Executable:
  case Script::NotExecutable:
    // Both script forms get the same body, which touches the marker if anything runs it. Only
    // Executable then gains owner read, write and execute.
    create_file(script, "#!/bin/sh\ntouch '" + marker.string() + "'\n");
    if (s.script == Script::Executable)
      fs::permissions(script, fs::perms::owner_all, fs::perm_options::add);
    break;
  case Script::Directory:
    fs::create_directory(script);
    break;
  }
}

std::string describe_working_directory(const Situation &s, const fs::path &cwd,
                                       const fs::path &stdout_file) {
  const bool own = s.cwd == WorkingDirectory::OwnDirectory;
  std::vector<std::string> lines = {describe_entry(cwd, ".", own)};
  const auto add = [&](const fs::directory_entry &entry) {
    // Names are relative to cwd: cwd/sub/f becomes "sub/f". stdout's file keeps its mode and owner
    // line but drops its contents, since they are what the program wrote.
    lines.push_back(describe_entry(
        entry.path(), entry.path().lexically_relative(cwd).string(),
        own && entry.path() != stdout_file));
  };
  if (own)
    std::for_each(fs::recursive_directory_iterator(cwd), {}, add);
  else
    std::for_each(fs::directory_iterator(cwd), {}, add);
  // Sorting makes the text independent of the iterator's order, so the before and after listings
  // compare line for line.
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const std::string &line : lines)
    all += line + '\n';
  return all;
}
