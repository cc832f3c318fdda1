// The jail itself, on programs made to break it: each makes one call off
// the jail's list, then prints the notice as the executable does. Outside
// the jail it runs to its end; in it, it is stopped at that call, before
// it writes a byte, and the call is named.
#include <gtest/gtest.h>

#include "start.hpp"

namespace {

struct OffTheList {
  const char *program;
  const char *stopped; // how the row's end reads, in part
};

const OffTheList kPrograms[] = {
    {FLOOR_CALLING_GETPID, "stopped by the jail at its call to getpid (39)"},
    // Another exec, after the one that started the program.
    {FLOOR_CALLING_EXECVE, "stopped by the jail at its call to execve (59)"},
};

TEST(Jail, StopsAProgramAtACallOffItsListAndNamesTheCall) {
  for (const OffTheList &p : kPrograms) {
    SCOPED_TRACE(p.program);
    const Seen free = start({.name = "free"}, p.program);
    EXPECT_EQ(free.ended, "exited 0");
    EXPECT_EQ(free.out, kNotice);

    const Seen jailed =
        start({.name = "jailed", .jail = Jail::Seccomp}, p.program);
    EXPECT_TRUE(jailed.ended.starts_with(p.stopped)) << jailed.ended;
    EXPECT_EQ(jailed.out, "");
  }
}

} // namespace
