// What the harness guarantees every row, whatever program it starts and
// whatever started the suite.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "checks.hpp"
#include "rows.hpp"

namespace {

// A program that spins, making no call, is stopped by its budget of CPU
// time, watched from outside it, not left to run until the deadline.
TEST(Harness, StopsAProgramThatSpins) {
  Seen seen;
  try {
    seen = start({.name = "spins", .argv = {"call_then_notice", "spin"}},
                 CALL_THEN_NOTICE);
  } catch (const Refused &refused) {
    GTEST_SKIP() << refused.what();
  }
  EXPECT_EQ(seen.ended, kOverItsCpuBudget);
  EXPECT_EQ(seen.output, "");
}

// A signal's disposition, set with the kernel's own call, which glibc's
// sigaction() refuses for its own two (32 and 33). Written here, not taken
// from the harness: a harness that cannot set them would then not ignore
// them for the suite either, and pass.
struct Disposition {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

Disposition set_disposition(int sig, void (*handler)(int)) {
  Disposition now{handler, 0, nullptr, 0}, before{};
  syscall(SYS_rt_sigaction, sig, &now, &before, sizeof now.mask);
  return before;
}

// The suite ignores SIGPIPE, and glibc's 32 and 33 as make's posix_spawn()
// leaves them; a row's program has every signal at its default but those
// the row ignores.
TEST(Harness, HandsEachRowItsOwnSignalDispositions) {
  const Situation &s = row("stdout_file_size_limit_0_sigxfsz_ignored");
  std::vector<std::string_view> words = needs(s);
  words.push_back("listener"); // to see its dispositions
  try {
    require(words);
  } catch (const Refused &refused) {
    GTEST_SKIP() << refused.what();
  }
  const std::vector<int> ignored_by_the_suite = {SIGPIPE, 32, 33};
  std::vector<Disposition> before;
  for (int sig : ignored_by_the_suite)
    before.push_back(set_disposition(sig, SIG_IGN));
  const Seen seen = start(s);
  for (size_t i = 0; i < before.size(); ++i)
    set_disposition(ignored_by_the_suite[i], before[i].handler);
  for (const Comparison &c : compare(s, seen)) {
    if (c.check == Check::Signals) {
      EXPECT_EQ(c.seen, c.expected) << c.means;
    }
  }
}

} // namespace
