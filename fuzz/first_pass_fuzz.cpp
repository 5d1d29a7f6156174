// Fuzz target: the log-line target's inputs through the first pass's
// tallies as well, each log tallied apart and applied in node order, checked
// against the line-by-line reading (log_line_check.cpp).
#include <cstddef>
#include <cstdint>

#include "log_line_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return check_log_lines(data, size, true);
}
