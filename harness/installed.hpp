// The executable as a situation installs it: plain, started through a link,
// set-user-ID or set-group-ID, or alone in an empty root directory.
#pragma once

#include <filesystem>
#include <string>

#include "situation.hpp"

// Installs the executable as the situation says, copies in `scratch` and
// in the working directory `cwd`; returns the path the child execs, as the
// child sees the file system.
std::string install_executable(const Situation &s,
                               const std::string &executable,
                               const std::filesystem::path &scratch,
                               const std::filesystem::path &cwd);
