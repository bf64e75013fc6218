#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "printagent/httpserver/body_memory.h"

namespace printagent::httpserver {

void prefaultBody(char* data, std::size_t size) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  if (end <= begin) return;
  void* const start = reinterpret_cast<void*>(begin);
  // Failures only cost speed: huge pages may be off, and kernels before
  // 5.14 lack MADV_POPULATE_WRITE.
  madvise(start, end - begin, MADV_HUGEPAGE);
  madvise(start, end - begin, MADV_POPULATE_WRITE);
}

}  // namespace printagent::httpserver
