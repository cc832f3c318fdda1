// README.md's table of what a machine may refuse names each refusal the
// tests know (refusals.hpp), and no other; and, for each, exactly the tests
// that a machine refusing it skips, so that whoever sees a test skipped
// can look up why. The tests of this binary name the words they need only
// as they skip (they are listed by running them as if everything were
// refused); the tests that ctest runs otherwise declare theirs in
// tests/CMakeLists.txt (skipped_where_refused).
#include <fnmatch.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "descriptors.hpp"
#include "refusals.hpp"
#include "waits.hpp"

namespace {

using Names = std::set<std::string>;

// The texts between backquotes in a line, in order.
std::vector<std::string> backquoted(const std::string &line) {
  std::vector<std::string> texts;
  for (size_t open = line.find('`'), close;
       open != std::string::npos &&
       (close = line.find('`', open + 1)) != std::string::npos;
       open = line.find('`', close + 1))
    texts.push_back(line.substr(open + 1, close - open - 1));
  return texts;
}

// The words of a refusal named in a line of a test's output ("this machine
// refuses WORD: ").
std::vector<std::string> refusals_named(const std::string &line) {
  constexpr std::string_view kRefuses = "this machine refuses ";
  std::vector<std::string> words;
  for (size_t at = line.find(kRefuses); at != std::string::npos;
       at = line.find(kRefuses, at + 1)) {
    const size_t word = at + kRefuses.size();
    const size_t colon = line.find(": ", word);
    if (colon != std::string::npos)
      words.push_back(line.substr(word, colon - word));
  }
  return words;
}

// The table whose header row begins "| refusal |": each row's word (its
// first column, in backquotes), and the names and patterns in backquotes
// in its third column.
std::map<std::string, Names> readme_table(const std::string &readme) {
  std::map<std::string, Names> table;
  const size_t at = readme.find("\n| refusal |");
  if (at == std::string::npos)
    return table;
  std::istringstream lines(readme.substr(at + 1));
  std::string line;
  std::getline(lines, line); // the header
  std::getline(lines, line); // its rule
  while (std::getline(lines, line) && line.starts_with("| `")) {
    std::vector<std::string> cells;
    std::istringstream columns(line);
    for (std::string cell; std::getline(columns, cell, '|');)
      cells.push_back(cell);
    if (cells.size() < 4 || backquoted(cells[1]).empty())
      continue;
    Names &named = table[backquoted(cells[1]).front()];
    for (const std::string &name : backquoted(cells[3]))
      named.insert(name);
  }
  return table;
}

// Whether a name or pattern of the table stands for the test: the test's
// name as ctest knows it, or a row's or a call's name, which ends it.
bool stands_for(const std::string &pattern, const std::string &test) {
  return fnmatch(pattern.c_str(), test.c_str(), 0) == 0 ||
         fnmatch(("*/" + pattern).c_str(), test.c_str(), 0) == 0;
}

// What this binary prints with these arguments, on stdout and stderr.
std::string output_of_this_binary(char *const *argv) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  auto [reader, writer] = make_pipe();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, writer.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, writer.get(), 2);
  pid_t pid;
  const int error =
      posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error)
    throw std::system_error(error, std::generic_category(), "posix_spawn");
  writer = Fd();
  std::string output =
      read_until(reader.get(), Clock::now() + std::chrono::seconds(60)).bytes;
  waitpid(pid, nullptr, 0);
  return output;
}

// Every test of this binary but these, each with the words it needs, as it
// names them when it skips; a test that needs none, with none.
std::map<std::string, Names> words_each_test_of_this_binary_needs() {
  char name[] = "dorvenquil_test", as_if[] = "--as-if-everything-were-refused",
       others[] = "--gtest_filter=-Refusals.*";
  char *const argv[] = {name, as_if, others, nullptr};
  const std::string output = output_of_this_binary(argv);
  std::map<std::string, Names> needs;
  std::istringstream lines(output);
  std::string test;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[ RUN      ] "))
      needs[test = line.substr(13)];
    for (const std::string &word : refusals_named(line))
      needs[test].insert(word);
  }
  return needs;
}

// The tests that ctest runs otherwise, each with the words it is declared
// to be skipped for ("TEST:WORD,WORD TEST:WORD"); one declared for none,
// with none.
std::map<std::string, Names> words_each_other_test_needs() {
  std::map<std::string, Names> needs;
  std::istringstream tests(DORVENQUIL_CTEST_TESTS);
  for (std::string test; tests >> test;)
    needs[test];
  std::istringstream declared(DORVENQUIL_CTEST_SKIPS);
  for (std::string declaration; declared >> declaration;) {
    const size_t colon = declaration.find(':');
    std::istringstream words(declaration.substr(colon + 1));
    for (std::string word; std::getline(words, word, ',');)
      needs[declaration.substr(0, colon)].insert(word);
  }
  return needs;
}

TEST(Refusals, TheReadmeTableNamesEachAndNoOther) {
  Names known, in_table;
  for (const Refusal &refusal : refusals())
    known.insert(refusal.word);
  for (const auto &[word, tests] : readme_table(slurp(DORVENQUIL_README)))
    in_table.insert(word);
  EXPECT_EQ(in_table, known);
}

TEST(Refusals, TheReadmeTableNamesTheTestsEachSkips) {
  std::map<std::string, Names> needs = words_each_test_of_this_binary_needs();
  ASSERT_GT(needs.size(), 100u) << "the tests could not be listed";
  needs.merge(words_each_other_test_needs());
  for (const auto &[word, named] : readme_table(slurp(DORVENQUIL_README))) {
    Names skipped, stood_for;
    for (const auto &[test, words] : needs) {
      if (words.contains(word))
        skipped.insert(test);
      for (const std::string &pattern : named)
        if (stands_for(pattern, test))
          stood_for.insert(test);
    }
    Names named_not_skipped, skipped_not_named;
    std::set_difference(
        stood_for.begin(), stood_for.end(), skipped.begin(), skipped.end(),
        std::inserter(named_not_skipped, named_not_skipped.end()));
    std::set_difference(
        skipped.begin(), skipped.end(), stood_for.begin(), stood_for.end(),
        std::inserter(skipped_not_named, skipped_not_named.end()));
    EXPECT_EQ(named_not_skipped, Names())
        << "README.md's row for " << word << " names tests that a machine "
        << "refusing it does not skip";
    EXPECT_EQ(skipped_not_named, Names())
        << "README.md's row for " << word << " leaves out tests that a "
        << "machine refusing it skips";
    for (const std::string &pattern : named)
      EXPECT_TRUE(std::any_of(
          needs.begin(), needs.end(),
          [&](const auto &test) { return stands_for(pattern, test.first); }))
          << "README.md's row for " << word << " names " << pattern
          << ", which stands for no test";
  }
}

} // namespace
