// Uses the libraries above the core as installed: sampling (and through it output) and summary.
// Exits 0 when a replayed generator continues the sequence, numbers are written in their
// shortest form and a trace is summarised.

#include <cstdio>

#include "moves/ReplayableRandom.h"
#include "output/NumberText.h"
#include "summary/TraceSummary.h"

int main() {
    ReplayableRandom first(7, 11);
    for (int i = 0; i < 3; ++i) first.uniform01();
    ReplayableRandom second(7, 11);
    second.replay(3);
    const bool replayed = first.uniform01() == second.uniform01();
    const bool shortest = NumberText::shortest(0.1) == "0.1";
    const TraceSummary::Statistics s = TraceSummary::summarize({1.0, 2.0, 3.0, 6.0});
    const bool summarised = s.samples == 4 && s.mean == 3.0 && s.median == 2.5;
    std::printf("replayed %d, shortest %d, summarised %d\n", replayed, shortest, summarised);
    return replayed && shortest && summarised ? 0 : 1;
}
