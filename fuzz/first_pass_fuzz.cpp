// Fuzz target: the log-line target's inputs through the first pass's
// tallies as well, each log tallied apart and applied in node order, checked
// against the line-by-line reading (see log_line_fuzz.cpp).
#define QOR_FUZZ_TALLIES 1
#include "log_line_fuzz.cpp"
