#include "distributions/Xoshiro256StarStar.h"

void Xoshiro256StarStar::setSeed(uint64_t seed) {
    // splitmix64 (Steele, Lea and Flood): four successive outputs fill the state. Its outputs
    // are a bijection of its counter, so four of them are never all zero.
    uint64_t x = seed;
    for (uint64_t& word : s) {
        x += 0x9E3779B97F4A7C15u;
        uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        word = z ^ (z >> 31);
    }
}
