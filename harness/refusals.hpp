// What the tests need that a machine may refuse, each named by one word. A
// test that needs what the machine refuses is skipped, and its reason reads
// "this machine refuses WORD: " and why. The probe (tests/probe_machine.cpp)
// prints the words a machine refuses, asking as the tests ask; CI lets a
// test be skipped only for a word the probe printed, and README.md's table
// names each word, held to this list by a test.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// What the tests throw where the machine refuses what they need.
struct Refused : std::runtime_error {
  Refused(std::string_view word, const std::string &why);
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

// Throws Refused where the machine refuses what the word names.
void require(std::string_view word);
