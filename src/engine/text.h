// Text for messages: paths that may hold any bytes, row ranges.
#pragma once

#include <string>

namespace vegidx {

// Valid UTF-8 is kept; any other byte becomes \xNN.
std::string printable(const std::string& text);

// A path in single quotes, printable.
std::string quoted(const std::string& path);

// "rows A to B", for messages about one chunk.
std::string rows_text(int row_offset, int rows);

bool starts_with(const std::string& text, const char* prefix);

// `value` with `digits` significant digits (17: every double read back as
// itself), as %g writes it.
std::string number_text(double value, int digits = 17);

}  // namespace vegidx
