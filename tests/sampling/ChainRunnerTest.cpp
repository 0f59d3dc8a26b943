#include <gtest/gtest.h>

#include <cstdint>

#include "sampling/ChainRunner.h"

namespace {

// Chains of one seed get different words, none of them 0 (a checkpoint with a zero word is
// refused as impossible).
TEST(ChainRunnerTest, ChainsOfOneSeedGetDifferentNonZeroWords) {
    uint32_t a1, a2, b1, b2;
    ChainRunner::seedWords(20261223u, 1, a1, a2);
    ChainRunner::seedWords(20261223u, 2, b1, b2);
    EXPECT_TRUE(a1 != b1 || a2 != b2);
    for (uint32_t w : {a1, a2, b1, b2}) EXPECT_NE(w, 0u);
}

}  // namespace
