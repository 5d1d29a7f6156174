#include "base/allocator.h"

#include <cstdlib>  // defines __GLIBC__ with the C library's version
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qor {

void tune_allocator_for_the_run() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
  ::mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace qor
