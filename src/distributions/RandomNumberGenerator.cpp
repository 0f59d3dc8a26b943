/*
 * Draws uniform numbers by advancing two multiply-with-carry words and joining their low halves;
 * the constructors and setSeed only choose the starting pair.
 */
#include "distributions/RandomNumberGenerator.h"

#include <ctime>

RandomNumberGenerator::RandomNumberGenerator() : state1(0), state2(0) { seedFromClock(); }

RandomNumberGenerator::RandomNumberGenerator(uint32_t seed) : state1(0), state2(0) {
    if (seed == 0) {
        seedFromClock();
    } else {
        // Seed 0x00030007, for instance, gives state1 = 7 and state2 = 3.
        state1 = seed & 0xFFFFu;
        state2 = seed >> 16;
    }
}

void RandomNumberGenerator::setSeed() { seedFromClock(); }

void RandomNumberGenerator::setSeed(uint32_t s1, uint32_t s2) {
    if (s1 == 0) {
        seedFromClock();
    } else if (s2 != 0) {
        state1 = s1;
        state2 = s2;
    } else {
        state1 = s1 & 0xFFFFu;
        state2 = s1 >> 16;
    }
}

double RandomNumberGenerator::uniform01() {
    // All arithmetic on unsigned 32-bit words, wrapping around.
    state1 = 36969u * (state1 & 0xFFFFu) + (state1 >> 16);
    state2 = 18000u * (state2 & 0xFFFFu) + (state2 >> 16);
    // The shift drops the upper half of state1, which is its carry, and the mask does the same for
    // state2, so the carries only feed the next step.
    const uint32_t x = (state1 << 16) + (state2 & 0xFFFFu);
    // Maps 0 .. 2^32 - 1 into the open interval (0, 1): one multiplication, then one addition.
    return static_cast<double>(x) * 2.328306435996595e-10 + 2.328306437080797e-10;
}

void RandomNumberGenerator::seedFromClock() {
    const uint32_t t = static_cast<uint32_t>(std::time(nullptr));
    state1 = t & 0xFFFFu;
    state2 = t >> 16;
}
