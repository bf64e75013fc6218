// glibc's allocator tuned for jobs of several MB.
#include <malloc.h>

#include "platform.h"

namespace printagent::agent {

// By default glibc raises its mmap threshold to the size of each large
// block freed, so after the first 10 MB body every later one comes from the
// heap, and the heap keeps those pages resident once the job is done; each
// connection thread also gets an arena of its own that keeps its pages.
// A fixed threshold (which also fixes the trim threshold) gives every body
// its own mapping that is unmapped when the answer is written, and two
// arenas keep the small allocations of many short-lived threads together.
// The price is a fresh mapping per large body, small beside the job.
void tuneMemory() {
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_ARENA_MAX, 2);
}

}  // namespace printagent::agent
