// The log-line check shared by the log-line and first-pass fuzz targets
// (log_line_check.cpp says what it checks and how an input is read).
#ifndef QOR_FUZZ_LOG_LINE_CHECK_H_
#define QOR_FUZZ_LOG_LINE_CHECK_H_

#include <cstddef>
#include <cstdint>

// Runs one input through the line-by-line reading (and, now and then, a real
// SQLite table); with_tallies also through the first pass's tallies. Traps
// on any difference or broken row; returns 0.
int check_log_lines(const uint8_t* data, size_t size, bool with_tallies);

#endif  // QOR_FUZZ_LOG_LINE_CHECK_H_
