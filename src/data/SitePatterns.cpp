/*
 * Collapses an alignment to its distinct columns. The constructor encodes characters as sets of
 * states, gathers the columns site by site into a temporary array, then numbers them through a
 * hash table while counting how often each occurs; only the first copy of a column is kept in
 * columns. inBlocks reads that finished result and lays it out again for code that handles several
 * patterns side by side.
 */
#include "data/SitePatterns.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "data/Alignment.h"

SitePatterns::SitePatterns(const Alignment& alignment) : numberOfTaxa(alignment.getNumberOfTaxa()) {
    const std::size_t nT = numberOfTaxa;
    const std::size_t sites = nT == 0 ? 0 : alignment.getNumberOfSites();

    // The kind of a character is the bit set of the states it admits.
    uint8_t codeOf[256];
    for (int c = 0; c < 256; ++c) {
        const std::vector<int> v = alignment.getNucleotideStates(static_cast<char>(c));
        uint8_t code = 0;
        for (int l = 0; l < 4; ++l) {
            if (v[l] != 0) code = static_cast<uint8_t>(code | (1u << l));
        }
        codeOf[c] = code;
    }
    // Every column, one after the other; the copies between rows and columns go in tiles of 64
    // sites, which stay in the cache.
    constexpr std::size_t kTile = 64;
    std::unique_ptr<uint8_t[]> all(new uint8_t[nT * sites + 1]);
    for (std::size_t s0 = 0; s0 < sites; s0 += kTile) {
        const std::size_t s1 = std::min(sites, s0 + kTile);
        for (std::size_t j = 0; j < nT; ++j) {
            for (std::size_t s = s0; s < s1; ++s) {
                all[s * nT + j] = codeOf[static_cast<unsigned char>(alignment.getNucleotide(j, s))];
            }
        }
    }
    // The distinct ones, by open addressing on a hash of the column; equal hashes are still
    // compared in full.
    std::size_t capacity = 16;
    while (capacity < 2 * sites) capacity *= 2;
    // The capacity is a power of two, so masking with capacity - 1 stands in for a modulo, and at
    // least twice the number of sites, so half the slots or more stay empty and the probing below
    // must end.
    constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();
    std::vector<uint32_t> slots(capacity, kEmpty);  // pattern numbers
    std::vector<std::size_t> firstSite;             // per pattern
    patternOfSite.resize(sites);
    for (std::size_t s = 0; s < sites; ++s) {
        const uint8_t* column = all.get() + s * nT;
        // Eight characters at a time.
        uint64_t hash = 0x9E3779B97F4A7C15ull;
        std::size_t j = 0;
        for (; j + 8 <= nT; j += 8) {
            uint64_t word;
            std::memcpy(&word, column + j, 8);
            hash = (hash ^ word) * 0xFF51AFD7ED558CCDull;
            hash ^= hash >> 32;
        }
        for (; j < nT; ++j) hash = (hash ^ column[j]) * 0xC4CEB9FE1A85EC53ull;
        hash ^= hash >> 29;
        std::size_t slot = static_cast<std::size_t>(hash) & (capacity - 1);
        for (;; slot = (slot + 1) & (capacity - 1)) {
            if (slots[slot] == kEmpty) {
                // Sites are visited in ascending order, so numbers follow first appearance:
                // columns X, Y, X give patterns 0, 1, 0 with weights 2 and 1.
                slots[slot] = static_cast<uint32_t>(firstSite.size());
                firstSite.push_back(s);
                weights.push_back(0.0);
                break;
            }
            if (std::memcmp(all.get() + firstSite[slots[slot]] * nT, column, nT) == 0) break;
        }
        patternOfSite[s] = slots[slot];
        weights[slots[slot]] += 1.0;
    }
    columns.resize(firstSite.size() * nT);
    for (std::size_t p = 0; p < firstSite.size(); ++p) {
        std::memcpy(columns.data() + p * nT, all.get() + firstSite[p] * nT, nT);
    }
}

std::size_t SitePatterns::inBlocks(std::size_t width, std::vector<int32_t>& codes,
                                   std::vector<double>& blockWeights,
                                   std::vector<uint8_t>* common) const {
    const std::size_t patterns = count(), nT = numberOfTaxa;
    // Rounds up, and needs a width of at least 1: 10 patterns at width 4 make 3 blocks, pattern 9
    // landing in block 2, lane 1, with lanes 2 and 3 left as padding.
    const std::size_t blocks = (patterns + width - 1) / width;
    codes.assign(blocks * nT * width, 15);
    blockWeights.assign(blocks * width, 0.0);
    if (common != nullptr) common->assign(blocks * width, 15);
    for (std::size_t p = 0; p < patterns; ++p) {
        const std::size_t block = p / width, lane = p % width;
        // block * width + lane is p again, so the weights and common can be indexed by p directly.
        blockWeights[p] = weights[p];
        for (std::size_t j = 0; j < nT; ++j) {
            const uint8_t c = code(p, j);
            codes[(block * nT + j) * width + lane] = c;
            // Starting from 15, only shared bits survive: A (1) with A-or-G (5) leaves 1, A with G
            // (4) leaves 0.
            if (common != nullptr) (*common)[p] &= c;
        }
    }
    return blocks;
}
