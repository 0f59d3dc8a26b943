#ifndef QUORVANTA_MOVES_REPLAYABLERANDOM_H
#define QUORVANTA_MOVES_REPLAYABLERANDOM_H

#include <cstdint>

#include "distributions/Xoshiro256StarStar.h"

// The random numbers of one chain: xoshiro256** seeded with two non-zero words (joined into one
// 64-bit seed, the first word high), and the count of numbers drawn since. The fixed program's
// multiply-with-carry generator is not used here: the high half of its output comes from one
// 16-bit recurrence, so a draw that falls in a narrow window (the choice of a move of small
// weight) leaves the next two draws far from independent and uniform, and a move that draws a
// node and a branch after it would propose some pairs more often than their reverses. The pair (seed words, count) is the whole state: a checkpoint
// stores it, and replay rebuilds the generator by drawing that many numbers again, so the
// sequence after a resume is the one an uninterrupted run would have drawn.
//
// Invariant: draws() is the number of uniform01 calls since the seeding.
class ReplayableRandom {
  public:
    // Both words must be non-zero (the generator then takes them whole).
    ReplayableRandom(uint32_t word1, uint32_t word2);

    double uniform01() {
        ++count;
        return generator.uniform01();
    }
    // A uniform integer in 0 .. n - 1 (n >= 1), from one draw.
    int index(int n);
    // A standard normal number, from two draws (Box-Muller; the second normal the pair could
    // give is not kept, so that the state stays the seed and the count of draws).
    double normal();
    // A Gamma(shape, 1) number for shape > 0 (Marsaglia and Tsang's squeeze; below shape 1
    // through shape + 1 and one more draw), from a random number of draws: three per try, and
    // almost every first try succeeds.
    double gamma(double shape);

    uint32_t seedWord1() const { return word1; }
    uint32_t seedWord2() const { return word2; }
    uint64_t draws() const { return count; }
    // Reseeds and draws until draws() == count.
    void replay(uint64_t count);

  private:
    uint32_t word1;
    uint32_t word2;
    uint64_t count = 0;
    Xoshiro256StarStar generator;
};

#endif
