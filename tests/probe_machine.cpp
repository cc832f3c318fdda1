// probe_machine [-v]: prints what this machine refuses of what the tests
// need, a word a line (refusals.hpp), asking the machine as the tests ask;
// with -v, each word followed by why. CI lets a test be skipped only for a
// word this prints.
#include <cstdio>
#include <string_view>

#include "refusals.hpp"

int main(int argc, char **argv) {
  const bool why = argc > 1 && std::string_view(argv[1]) == "-v";
  for (const Refusal &refusal : refusals()) {
    const std::string &reason = why_refused(refusal.word);
    if (reason.empty())
      continue;
    if (why)
      std::printf("%s: %s\n", refusal.word, reason.c_str());
    else
      std::puts(refusal.word);
  }
}
