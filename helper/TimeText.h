#pragma once

// The helper program's small time functions.

#include <cstdint>
#include <string>

// "250 ms" below a second, then seconds ("1.50 s") below a minute, then minutes ("1.00 m").
std::string FormatDuration(int64_t milliseconds);
