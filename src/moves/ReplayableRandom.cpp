#include "moves/ReplayableRandom.h"

ReplayableRandom::ReplayableRandom(uint32_t w1, uint32_t w2) : word1(w1), word2(w2), generator(1) {
    generator.setSeed(word1, word2);
}

int ReplayableRandom::index(int n) {
    // uniform01 lies strictly inside (0, 1), so the product lies below n; the guard covers the
    // rounding of the product for large n.
    const int i = static_cast<int>(uniform01() * n);
    return i < n ? i : n - 1;
}

void ReplayableRandom::replay(uint64_t target) {
    generator.setSeed(word1, word2);
    count = 0;
    while (count < target) uniform01();
}
