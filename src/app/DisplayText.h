#pragma once

#include <cstdint>
#include <string>

// The size and time texts of file listings, shared by the window and the command line.

// Whole KiB (at least 1) with "," between groups of three digits and " KB": 5000000 gives
// "4,882 KB", 1 gives "1 KB"; nothing is "0 B".
std::string SizeText(int64_t bytes);
// Local time as "2013-05-28 9:5:7": hour, minute and second without leading zeros.
std::string TimeText(int64_t seconds_since_1970);
// Sizes of transfers: "512 B", "1.5 KB", "20.0 MB", "2.3 GB" (units of 1024); with
// `binary_names` "1.5 KiB", "20.0 MiB", as the command line writes them.
std::string ByteText(int64_t bytes, bool binary_names = false);
// A time left: "42秒", "3分05秒", "2小时07分".
std::string DurationText(int64_t seconds);
// A disk name as its user wrote it (the look-alikes it was stored with turned back), control
// characters such as a newline or a tab shown by their pictures ("␊", "␉") so a name stays
// one visible line.
std::string ShownName(const std::string& disk_name);
