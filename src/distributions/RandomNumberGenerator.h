#ifndef QUORVANTA_DISTRIBUTIONS_RANDOMNUMBERGENERATOR_H
#define QUORVANTA_DISTRIBUTIONS_RANDOMNUMBERGENERATOR_H

#include <cstdint>

// Marsaglia's combined multiply-with-carry generator: two 16-bit recurrences with multipliers
// 36969 and 18000, whose low halves are joined into one 32-bit word per draw.
//
// The only source of randomness of the system. Any pair of 32-bit words is a valid state; a
// state word of 0 stays 0 for ever. Seeding "from the clock" uses the calendar time in whole
// seconds, so two generators seeded within the same second give the same sequence.
class RandomNumberGenerator {
  public:
    // Seeds from the clock.
    RandomNumberGenerator();
    // Seed 0 seeds from the clock; otherwise the low 16 bits go to the first word and the high
    // 16 bits to the second.
    explicit RandomNumberGenerator(uint32_t seed);

    // Reseeds from the clock.
    void setSeed();
    // s1 = 0 seeds from the clock; s1 and s2 both non-zero are taken whole; s2 = 0 splits s1 into
    // its low and high halves as the seed constructor does.
    void setSeed(uint32_t s1, uint32_t s2);

    // The next uniform number, strictly between 0 and 1.
    double uniform01();

  private:
    void seedFromClock();

    uint32_t state1;
    uint32_t state2;
};

#endif
