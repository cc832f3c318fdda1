// The tests' main: GoogleTest's, with one flag of the suite's own.
//
//   dorvenquil_test --as-if-everything-were-refused [GTEST FLAG...]
//
// acts as if this machine refused every word of refusals.hpp: each test
// that needs any skips at once, naming all the words it needs. The test
// that holds README.md's table of refusals to the code lists them so.
#include <string_view>

#include <gtest/gtest.h>

#include "refusals.hpp"

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--as-if-everything-were-refused")
      act_as_if_everything_were_refused();
  return RUN_ALL_TESTS();
}
