// The working directory a situation starts the program in, and what it
// holds before and after.
#pragma once

#include <filesystem>
#include <string>

#include "situation.hpp"

// Makes the program's own working directory and what the situation puts in
// it, or checks that it puts nothing in `/`. The script, if there is one,
// makes `marker` should anything ever run it.
void make_working_directory(const Situation &s,
                            const std::filesystem::path &cwd,
                            const std::filesystem::path &marker);

// The working directory, one line an entry, in order: a directory of its
// own, with every entry below it and what each holds; `/`, with the entries
// in it alone, by name, type, mode and owner (below them is the machine's).
// What the file stdout writes to holds (nohup's) is what the program wrote,
// not the directory's.
std::string
describe_working_directory(const Situation &s, const std::filesystem::path &cwd,
                           const std::filesystem::path &stdout_file);
