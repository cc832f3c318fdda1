// Terminals: the pty of a situation, in its modes and size, its device's
// mode and group; the keys a user types on it; and what its screen shows.
#pragma once

#include <string>
#include <string_view>

#include "descriptors.hpp"
#include "situation.hpp"
#include "waits.hpp"

// A new terminal: the master is the user's side, the slave the program's.
struct Pty {
  Fd master;
  Fd slave;
};

// The terminal as the situation states it: its modes, speed and size, and
// its device's mode and group.
Pty make_terminal(const Terminal &t);

// A terminal whose user side has closed, as when its window is closed: the
// kernel hangs it up, and a write to it fails with EIO.
Fd make_hung_up_terminal();

// Types keys ahead, and waits until they are there for the next reader.
void type_ahead(const Pty &pty, const Terminal &t, std::string_view keys,
                Clock::time_point deadline);

// Types ^C, and takes its echo off the screen.
void type_ctrl_c(const Pty &pty, Clock::time_point deadline);

// All that the terminal has shown of what was written to it.
std::string read_screen(const Pty &pty, Clock::time_point deadline);

// All of a terminal's settings (modes, line discipline, control characters,
// speeds) and its window size, as one line.
std::string describe_terminal(int fd);
