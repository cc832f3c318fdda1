// README.md's table of what a machine may refuse, and so which tests it may
// skip, names each refusal the tests know (refusals.hpp), and no other: a
// test skipped for a word the table lacks could not be looked up there.
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "descriptors.hpp"
#include "refusals.hpp"

namespace {

// The words in the first column of the table whose header row begins
// "| refusal |", each in backquotes.
std::set<std::string> words_in_readme_table(const std::string &readme) {
  std::set<std::string> words;
  const size_t table = readme.find("\n| refusal |");
  if (table == std::string::npos)
    return words;
  std::istringstream lines(readme.substr(table + 1));
  std::string line;
  std::getline(lines, line); // the header
  std::getline(lines, line); // its rule
  while (std::getline(lines, line) && line.starts_with("| `")) {
    const size_t end = line.find('`', 3);
    if (end != std::string::npos)
      words.insert(line.substr(3, end - 3));
  }
  return words;
}

TEST(Refusals, TheReadmeTableNamesEachAndNoOther) {
  std::set<std::string> known;
  for (const Refusal &refusal : refusals())
    known.insert(refusal.word);
  EXPECT_EQ(words_in_readme_table(slurp(DORVENQUIL_README)), known);
}

} // namespace
