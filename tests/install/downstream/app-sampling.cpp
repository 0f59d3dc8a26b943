// Uses the sampling library (and through it the output library) as installed; exits 0 when a
// replayed generator continues the sequence and numbers are written in their shortest form.

#include <cstdio>

#include "moves/ReplayableRandom.h"
#include "output/NumberText.h"

int main() {
    ReplayableRandom first(7, 11);
    for (int i = 0; i < 3; ++i) first.uniform01();
    ReplayableRandom second(7, 11);
    second.replay(3);
    const bool replayed = first.uniform01() == second.uniform01();
    const bool shortest = NumberText::shortest(0.1) == "0.1";
    std::printf("replayed %d, shortest %d\n", replayed, shortest);
    return replayed && shortest ? 0 : 1;
}
