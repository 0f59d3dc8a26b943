/*
 * Tallies the characters of an alignment into one whole-number sum per state and turns the sums
 * into frequencies. The weights of all 256 char values are worked out first, so the pass over the
 * matrix needs only table look-ups and additions. The frequencies are written before the sums
 * decide between success and a message.
 */
#include "data/BaseFrequencies.h"

#include <cstdint>
#include <vector>

#include "data/Alignment.h"

bool BaseFrequencies::empirical(const Alignment& alignment, double frequencies[4],
                                std::string& message) {
    // What one character adds to each state's count, in sixths: 6 for a base, 3 to each of two
    // states, 2 to each of three, nothing for none or all four.
    uint32_t share[256][4] = {};
    for (int c = 0; c < 256; ++c) {
        const std::vector<int> states = alignment.getNucleotideStates(static_cast<char>(c));
        int admitted = 0;
        for (int s : states) admitted += s;
        if (admitted == 0 || admitted == 4) continue;
        for (int s = 0; s < 4; ++s) share[c][s] = states[s] != 0 ? 6 / admitted : 0;
    }
    uint64_t counts[4] = {0, 0, 0, 0};
    for (std::size_t taxon = 0; taxon < alignment.getNumberOfTaxa(); ++taxon) {
        for (std::size_t site = 0; site < alignment.getNumberOfSites(); ++site) {
            // Where char is signed, a byte above 127 would give a negative index without the cast.
            const uint32_t* add = share[static_cast<unsigned char>(alignment.getNucleotide(taxon, site))];
            for (int s = 0; s < 4; ++s) counts[s] += add[s];
        }
    }
    const uint64_t total = counts[0] + counts[1] + counts[2] + counts[3];
    std::string missing;
    for (int s = 0; s < 4; ++s) {
        // Characters A, A and R sum to 15 for A and 3 for G, so A gets 15 / 18.
        frequencies[s] = total == 0 ? 0.0 : static_cast<double>(counts[s]) / static_cast<double>(total);
        if (counts[s] == 0) {
            if (!missing.empty()) missing += ", ";
            missing += "ACGT"[s];
        }
    }
    if (total == 0) {
        message = "the alignment holds no A, C, G or T to count base frequencies from";
        return false;
    }
    if (!missing.empty()) {
        message = "the alignment holds no " + missing +
                  ", so its empirical frequencies are not all positive";
        return false;
    }
    message.clear();
    return true;
}
