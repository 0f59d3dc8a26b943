// Replaces the global operator new of the test program by one that counts its calls; every
// other operator new and delete form falls back to these two.

#include "substitution/AllocationCount.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<uint64_t> calls{0};
}

namespace testing_support {
uint64_t allocationCount() { return calls.load(); }
}  // namespace testing_support

void* operator new(std::size_t size) {
    calls.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
