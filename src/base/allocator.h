// base/: how the run's memory allocator is set up.
#ifndef QOR_BASE_ALLOCATOR_H_
#define QOR_BASE_ALLOCATOR_H_

namespace qor {

// The first pass's threads each build large tallies and free them once
// applied. Left to itself the allocator keeps freed blocks of that size in
// per-thread heaps (its mmap threshold rises with every such block freed),
// which on a large board adds half again to the peak memory. Large blocks
// are mapped and given back at once instead, and the threads share two
// heaps; they allocate seldom, so they hardly wait. Called first thing by
// the program (and by the benchmarks that time its passes in children).
void tune_allocator_for_the_run();

}  // namespace qor

#endif  // QOR_BASE_ALLOCATOR_H_
