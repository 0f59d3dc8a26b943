#include <gtest/gtest.h>

#include <ctime>
#include <vector>

#include "distributions/RandomNumberGenerator.h"

namespace {

TEST(RandomNumberGenerator, SeededSequencesAreTheKnownOnes) {
    struct Case {
        RandomNumberGenerator generator;
        std::vector<double> draws;
    };
    RandomNumberGenerator splitSeed;
    splitSeed.setSeed(1, 0);  // state 1 and 0: the second word stays 0 throughout
    Case cases[] = {
        {RandomNumberGenerator(123456789), {0.9281796477902261, 0.22296363249817777}},
        {splitSeed, {0.5641021729530528, 0.2932281495786206, 0.6696624756628501}},
    };
    for (Case& c : cases) {
        for (double expected : c.draws) EXPECT_EQ(c.generator.uniform01(), expected);
    }
}

TEST(RandomNumberGenerator, StatesAreSplitOrTakenWholeAsTheSeedingRulesSay) {
    // Seed 123456789 is the state (52501, 1883); after one draw it is (1940909469, 33894000).
    RandomNumberGenerator seeded(123456789);
    RandomNumberGenerator whole;
    whole.setSeed(52501, 1883);
    EXPECT_EQ(seeded.uniform01(), whole.uniform01());
    RandomNumberGenerator after;
    after.setSeed(1940909469u, 33894000u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(seeded.uniform01(), after.uniform01());

    RandomNumberGenerator split;
    split.setSeed(123456789, 0);
    RandomNumberGenerator again(123456789);
    EXPECT_EQ(split.uniform01(), again.uniform01());
}

TEST(RandomNumberGenerator, ZeroSeedsAndNoSeedUseTheClock) {
    for (;;) {
        const std::time_t before = std::time(nullptr);
        RandomNumberGenerator byDefault;
        RandomNumberGenerator zero(0);
        RandomNumberGenerator reseeded(99);
        reseeded.setSeed();
        RandomNumberGenerator zeroFirst(99);
        zeroFirst.setSeed(0, 12345);
        RandomNumberGenerator clock(static_cast<uint32_t>(before));
        if (std::time(nullptr) != before) continue;  // the second turned: try again
        const double expected = clock.uniform01();
        EXPECT_EQ(byDefault.uniform01(), expected);
        EXPECT_EQ(zero.uniform01(), expected);
        EXPECT_EQ(reseeded.uniform01(), expected);
        EXPECT_EQ(zeroFirst.uniform01(), expected);
        break;
    }
}

TEST(RandomNumberGenerator, DrawsStayStrictlyInsideTheUnitInterval) {
    // The word 0 cannot occur from a non-zero state, so test the mapping's ends directly: the
    // smallest and largest results of the affine map.
    EXPECT_EQ(0.0 * 2.328306435996595e-10 + 2.328306437080797e-10, 2.328306437080797e-10);
    EXPECT_EQ(4294967295.0 * 2.328306435996595e-10 + 2.328306437080797e-10, 0.9999999997671692);
    RandomNumberGenerator g(42);
    double low = 1.0, high = 0.0, sum = 0.0;
    const int n = 200000;
    for (int i = 0; i < n; ++i) {
        const double u = g.uniform01();
        low = std::min(low, u);
        high = std::max(high, u);
        sum += u;
    }
    EXPECT_GT(low, 0.0);
    EXPECT_LT(high, 1.0);
    // mean of n uniforms: standard error 0.289 / sqrt(n) = 0.00065; allow six of them
    EXPECT_NEAR(sum / n, 0.5, 0.004);
}

}  // namespace
