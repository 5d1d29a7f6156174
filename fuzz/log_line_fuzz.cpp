// Fuzz target: caller log lines through the line-by-line reading, checked
// on the in-memory store and now and then against a real SQLite table
// (log_line_check.cpp).
#include <cstddef>
#include <cstdint>

#include "log_line_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return check_log_lines(data, size, false);
}
