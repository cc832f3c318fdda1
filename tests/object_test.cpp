// What the program's own code refers to: nothing but what writing the
// notice needs. The rows vary what launchers hand a program, but no row can
// vary all a program might look at: a variable of any name, the wall clock,
// the CPU, a file. A change that reads its arguments, environment or the
// CPU can do so without a call; one that reads anything else needs a
// function of the C library, and this test names it. That the program's
// code reads nothing at all, a reader of src/main.cpp sees.
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "descriptors.hpp"
#include "elf.hpp"

namespace {

// stdio's stream and the two calls that write the notice, and what the
// compiler itself may add: the stack protector's check, where the
// toolchain turns it on (Ubuntu's g++ does).
const std::set<std::string> kMayReferTo = {"stdout", "setvbuf", "puts",
                                           "__stack_chk_fail"};

// The object files the executable is linked from, as CMake lists them.
std::vector<std::string> objects() {
  std::vector<std::string> paths;
  std::istringstream list(DORVENQUIL_OBJECTS);
  for (std::string path; std::getline(list, path, ';');)
    paths.push_back(path);
  return paths;
}

TEST(ObjectFiles, ReferToNothingButWhatWritingTheNoticeNeeds) {
  for (const std::string &object : objects()) {
    const std::vector<std::string> undefined = undefined_symbols(slurp(object));
    ASSERT_FALSE(undefined.empty())
        << object << ": no symbol table, or not an x86-64 object file";
    for (const std::string &symbol : undefined)
      EXPECT_TRUE(kMayReferTo.contains(symbol))
          << object << " refers to " << symbol;
  }
}

} // namespace
