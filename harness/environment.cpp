#include "environment.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <stdexcept>

#include "descriptors.hpp"

namespace {

// Room for a pid's digits and a NUL.
constexpr size_t kPidRoom = 12;

// The stand-in's value, in every variable that holds it.
template <typename Value>
void replace(std::vector<std::string> &variables, std::string_view stand_in,
             const Value &value) {
  for (std::string &variable : variables)
    if (const size_t at = variable.find(stand_in); at != std::string::npos)
      variable.replace(at, stand_in.size(), value());
}

} // namespace

char *write_decimal(char *at, long long value) {
  char digits[24];
  int n = 0;
  const bool negative = value < 0;
  // Negating in unsigned arithmetic keeps the most negative value from overflowing.
  unsigned long long left = negative ? -static_cast<unsigned long long>(value)
                                     : static_cast<unsigned long long>(value);
  // The do-while writes at least one digit, so zero gives "0". Digits come out lowest first: 305
  // gives 5, 0, 3, and the loop below reverses them.
  do
    digits[n++] = static_cast<char>('0' + left % 10);
  while (left /= 10);
  if (negative)
    *at++ = '-';
  while (n)
    *at++ = digits[--n];
  return at;
}

Environment::Environment(std::vector<std::string> variables,
                         const KnownBeforeFork &known)
    : variables_(std::move(variables)) {
  replace(variables_, kItsWorkingDirectory,
          [&] { return known.working_directory; });
  replace(variables_, kItsStdout, [&] {
    struct stat st;
    or_throw(fstat(known.stdout_fd, &st), "fstat");
    return std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino);
  });
  replace(variables_, kItsTerminal, [&] {
    char name[64];
    or_throw(-ptsname_r(known.terminal_master, name, sizeof name), "ptsname_r");
    return std::string(name);
  });
  replace(variables_, kItsClientPort,
          [&] { return std::to_string(known.client_port); });
  for (std::string &variable : variables_) {
    const size_t at = variable.find(kItsPid);
    if (at == std::string::npos)
      continue;
    if (at + kItsPid.size() != variable.size())
      throw std::invalid_argument("kItsPid must end its variable");
    variable.replace(at, kItsPid.size(), kPidRoom, '\0');
  }
  // Pointers are taken only once every replacement is done, because a replacement may move a
  // string's bytes.
  for (std::string &variable : variables_) {
    envp_.push_back(variable.data());
    if (const size_t at = variable.find('\0'); at != std::string::npos)
      pid_rooms_.push_back(variable.data() + at);
  }
  envp_.push_back(nullptr);
}

void Environment::write_pid(pid_t pid) const {
  // Pid 4321 turns "LISTEN_PID=" and its NULs into "LISTEN_PID=4321".
  for (char *room : pid_rooms_)
    *write_decimal(room, pid) = '\0';
}
