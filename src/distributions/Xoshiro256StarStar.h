#ifndef QUORVANTA_DISTRIBUTIONS_XOSHIRO256STARSTAR_H
#define QUORVANTA_DISTRIBUTIONS_XOSHIRO256STARSTAR_H

#include <cstdint>

// Blackman and Vigna's xoshiro256** generator: 256 bits of state, period 2^256 - 1, and
// consecutive outputs free of the lattice structure that short multiply-with-carry and linear
// congruential recurrences show. The sampler's chains draw from it: a chain uses each draw's
// position in the sequence for a different purpose (which move, which node, which branch, accept
// or not), so a generator whose next output depends visibly on the last one turns a narrow window
// of one draw into unequal chances for the next, and the chain samples the wrong distribution.
//
// The state is seeded from one 64-bit word through splitmix64, as the authors recommend, so
// every seed gives a valid (never all-zero) state. Invariant: the state is never all zero.
class Xoshiro256StarStar {
  public:
    explicit Xoshiro256StarStar(uint64_t seed = 1) { setSeed(seed); }
    void setSeed(uint64_t seed);

    uint64_t next() {
        const uint64_t result = rotl(s[1] * 5u, 7) * 9u;
        const uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return result;
    }
    // The top 53 bits as k + 1/2 over 2^53: strictly between 0 and 1, each value exact.
    double uniform01() { return (static_cast<double>(next() >> 11) + 0.5) * 0x1.0p-53; }

  private:
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t s[4];
};

#endif
