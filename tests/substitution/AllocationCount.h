#ifndef QUORVANTA_TESTS_SUBSTITUTION_ALLOCATIONCOUNT_H
#define QUORVANTA_TESTS_SUBSTITUTION_ALLOCATIONCOUNT_H

#include <cstdint>

namespace testing_support {

// The number of calls of the global operator new (plain and array forms, from every thread)
// since the test program started: the difference over a stretch of code is what it allocated.
uint64_t allocationCount();

}  // namespace testing_support

#endif
