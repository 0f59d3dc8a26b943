#include <gtest/gtest.h>

#include <cstdint>

#include "distributions/RandomNumberGenerator.h"
#include "sampling/ChainRunner.h"

namespace {

// The words a chain's generator must never start from: there each half of the multiply-with-
// carry generator maps its state to itself, so every draw would be the same number.
TEST(ChainRunnerTest, TheGeneratorsFixedPointsAreTheOnesSeedingAvoids) {
    RandomNumberGenerator stuck;
    stuck.setSeed(0x9068FFFFu, 0x464FFFFFu);
    const double first = stuck.uniform01();
    EXPECT_EQ(stuck.uniform01(), first);
    EXPECT_EQ(stuck.uniform01(), first);

    // Chains of one seed get different words, none of them a fixed point.
    uint32_t a1, a2, b1, b2;
    ChainRunner::seedWords(20261223u, 1, a1, a2);
    ChainRunner::seedWords(20261223u, 2, b1, b2);
    EXPECT_TRUE(a1 != b1 || a2 != b2);
    for (uint32_t w : {a1, b1}) EXPECT_TRUE(w != 0 && w != 0x9068FFFFu);
    for (uint32_t w : {a2, b2}) EXPECT_TRUE(w != 0 && w != 0x464FFFFFu);
}

}  // namespace
