// What the tests need that a machine may refuse, each named by one word,
// with the question that asks the machine for it, and which situations
// need which. A test that needs what the machine refuses is skipped, and
// its reason reads "this machine refuses WORD: " and why, for each word it
// needs that is refused. tests/probe_machine.cpp prints the words this
// machine refuses, asking these same questions; CI lets a test be skipped
// only for a word the probe printed. README.md's table names each word and
// the tests it skips, held to the code by a test.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "situation.hpp"

// What the tests throw where the machine refuses what they need.
struct Refused : std::runtime_error {
  explicit Refused(const std::string &what) : std::runtime_error(what) {}
};

struct Refusal {
  const char *word;
  // Asks the machine: "" where it allows what the tests need, otherwise
  // why not, with the usual cause.
  std::string (*ask)();
};

// Every refusal the tests know.
const std::vector<Refusal> &refusals();

// Why the machine refuses what the word names, asked once a process; ""
// where it allows it.
const std::string &why_refused(std::string_view word);

// "this machine refuses WORD: why." for each word refused; "" where none
// is.
std::string refused_of(const std::vector<std::string_view> &words);

// Throws Refused where the machine refuses any of the words.
void require(const std::vector<std::string_view> &words);

// The words a situation needs.
std::vector<std::string_view> needs(const Situation &s);

// From here on, in this process, every word is refused: each test then
// skips, naming all it needs, without starting anything. This is how the
// test that holds README.md's table to the code lists what each test needs.
void act_as_if_everything_were_refused();
