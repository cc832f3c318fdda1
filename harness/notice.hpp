// The notice, byte for byte: what the tests expect of the program, and what
// the floors print. No standard header, for the floors are freestanding.
#pragma once

inline constexpr char kNotice[] =
    "Usage: \n"
    "Execute ./dorvenquil_1.04.sh to update FW\n"
    "Execute ./dorvenquil_1.04.sh -i to discover controller\n"
    "\n";
static_assert(sizeof kNotice - 1 == 106);
