#ifndef QUORVANTA_SUBSTITUTION_PATTERNPAIRS_H
#define QUORVANTA_SUBSTITUTION_PATTERNPAIRS_H

#include <cstddef>
#include <cstdint>
#include <vector>

// The own patterns of an inner node whose children show few distinct patterns: each pattern of
// the alignment is the pair (left child's pattern, right child's pattern), and the distinct
// pairs, numbered in order of first appearance, are the node's own patterns. The likelihoods
// keep one entry per own pattern for such "small" nodes.
//
// Invariants: ids and stamps have room for `keys` pairs (left * width + right); a pair whose
// stamp is the current stamp has been numbered in this call, its number in ids. A new call takes
// a new stamp, so nothing is cleared between calls (except when the stamp wraps around).
class PatternPairs {
  public:
    // Room for children whose numberings have up to `keys` pairs.
    explicit PatternPairs(std::size_t keys = 0) : ids(keys, 0), stamps(keys, 0) {}

    // How many (left, right) pairs it can number.
    std::size_t keys() const { return ids.size(); }

    // Numbers the pairs (left[g], right[g]) of the patterns g < patterns, the right child's
    // numbers below width: own[g] is the number of pattern g's pair, and pairs[2i], pairs[2i + 1]
    // the children's patterns of pair i, count the number of pairs. Returns false (own, pairs and
    // count then unspecified) as soon as there are more than limit of them. width times the left
    // child's count must not exceed keys().
    bool number(const uint32_t* left, const uint32_t* right, std::size_t width,
                std::size_t patterns, uint32_t limit, uint32_t* own, uint32_t* pairs,
                uint32_t& count);

  private:
    std::vector<uint32_t> ids, stamps;
    uint32_t stamp = 0;
};

#endif
