#ifndef QUORVANTA_DATA_SITEPATTERNS_H
#define QUORVANTA_DATA_SITEPATTERNS_H

#include <cstddef>
#include <cstdint>
#include <vector>

class Alignment;

// The distinct columns (site patterns) of an alignment, in order of first appearance, with
// every character as the bit set of the states it admits (bit l for state l of A, C, G, T, so
// 0 to 15: A is 1, N and gaps 15): what a likelihood reads of its data.
//
// Invariants: code(p, j) is taxon j's character in pattern p for p < count(); patternOf()[s]
// is the pattern of site s, and every pattern is the pattern of the sites counted in
// weight(p), which add up to the number of sites.
class SitePatterns {
  public:
    explicit SitePatterns(const Alignment& alignment);

    std::size_t taxa() const { return numberOfTaxa; }
    std::size_t count() const { return weights.size(); }
    uint8_t code(std::size_t pattern, std::size_t taxon) const {
        return columns[pattern * numberOfTaxa + taxon];
    }
    double weight(std::size_t pattern) const { return weights[pattern]; }
    const std::vector<uint32_t>& patternOf() const { return patternOfSite; }

    // The patterns laid out for a kernel that runs over `width` lanes at a time, block by block:
    // codes[(b * taxa() + j) * width + lane] is taxon j's code in pattern b * width + lane,
    // weights[b * width + lane] its count and, where asked for, common[b * width + lane] the
    // states every taxon admits there; the last block is padded with columns of N (possible on
    // every tree) at weight 0. Returns the number of blocks.
    std::size_t inBlocks(std::size_t width, std::vector<int32_t>& codes,
                         std::vector<double>& weights, std::vector<uint8_t>* common = nullptr) const;

  private:
    std::size_t numberOfTaxa = 0;
    std::vector<uint8_t> columns;  // [pattern][taxon]
    std::vector<double> weights;
    std::vector<uint32_t> patternOfSite;
};

#endif
