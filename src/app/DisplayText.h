#pragma once

#include <cstdint>
#include <string>

// The size and time texts of file listings, shared by the window and the command line.

// Whole KiB (at least 1) with "," between groups of three digits and " KB": 5000000 gives
// "4,882 KB", 0 gives "1 KB".
std::string SizeText(int64_t bytes);
// Local time as "2013-05-28 9:5:7": hour, minute and second without leading zeros.
std::string TimeText(int64_t seconds_since_1970);
