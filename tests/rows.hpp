// The table's rows (notice_test.cpp), for the tests that run a row with
// another program in dorvenquil's place.
#pragma once

#include <string_view>
#include <vector>

#include "situation.hpp"

const std::vector<Situation> &rows();

// The row of that name.
const Situation &row(std::string_view name);
