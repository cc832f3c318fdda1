// The executable as a situation installs it: plain, started through a link,
// set-user-ID or set-group-ID, or alone in an empty root directory.
#pragma once

#include <filesystem>
#include <string>

#include "start.hpp"

// Installs the executable as the situation says, copies in `scratch` and
// in the working directory `cwd`; returns the path the child execs, as the
// child sees the file system.
std::string install(const Situation &s, const std::string &executable,
                    const std::filesystem::path &scratch,
                    const std::filesystem::path &cwd);

// Why the tests cannot start a set-ID copy as such, jailed and watched: ""
// where they can.
std::string why_no_setid_start();
