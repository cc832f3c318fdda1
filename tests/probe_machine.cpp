// probe_machine [-v | --least-hard-limits]: prints what this machine
// refuses of what the tests need, a word a line (refusals.hpp), asking the
// machine as the tests ask; with -v, each word followed by why. CI lets a
// test be skipped only for a word this prints. With --least-hard-limits,
// it prints instead the least hard limit of each resource with which a row
// still runs, as "RLIMIT_NAME VALUE" a line: below any, the machine
// refuses `hard_limits`.
#include <cstdio>
#include <string_view>

#include "child.hpp"
#include "refusals.hpp"

int main(int argc, char **argv) {
  const std::string_view option = argc > 1 ? argv[1] : "";
  if (option == "--least-hard-limits") {
    for (const UsualLimit &limit : usual_limits())
      std::printf("%s %llu\n", limit.name,
                  static_cast<unsigned long long>(limit.needs));
    return 0;
  }
  for (const Refusal &refusal : refusals()) {
    const std::string &reason = why_refused(refusal.word);
    if (reason.empty())
      continue;
    if (option == "-v")
      std::printf("%s: %s\n", refusal.word, reason.c_str());
    else
      std::puts(refusal.word);
  }
}
