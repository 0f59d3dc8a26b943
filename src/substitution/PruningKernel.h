#ifndef QUORVANTA_SUBSTITUTION_PRUNINGKERNEL_H
#define QUORVANTA_SUBSTITUTION_PRUNINGKERNEL_H

#include <cstddef>
#include <cstdint>

class RateMatrix_JC;

// The pruning step of Felsenstein's algorithm and its rescaling, shared by every likelihood of
// the project (PhyloCTMC, TreeLikelihood), so that all of them give the same bits.
//
// A node's entry for a pattern and parent state j is sL * sR, where sL is the sum over k in
// ascending order of P_left[j][k] * L[k] (L: the left child's four entries), started from 0.0,
// and sR the same for the right child. At the root a pattern's log-likelihood is
// ln(sum over j ascending of root[j] * 0.25) - c * 256 ln 2, c being the pattern's scale count.
//
// Rescaling. The entries are the plain products above, unscaled, as long as one of a pattern's
// four entries is a normal double. Only when none is (all four are subnormal or zero, so the
// plain pruning would have lost bits or underflowed to zero there) is that pattern computed
// again from rescaled children: each child's four entries are multiplied by 2^256 as often as
// it takes to bring their largest to 2^-256 or above (a child whose entries are all zero is
// left alone), the sums and products are formed from those, and if the result still holds no
// normal double but some nonzero entry, it is multiplied by 2^256 until it does. Every such
// multiplication is exact, and the count of them is added to the pattern's scale count (which
// also holds the counts of both children's patterns). Hence:
// - wherever the plain pruning's entries all stay normal doubles, nothing is rescaled and the
//   result has the bits of the plain rules;
// - where the plain entries would underflow, the result stays finite and keeps its precision;
// - an exact zero made by the data and the transition probabilities (different characters
//   across a branch of length 0) stays an exact zero, and its site gives minus infinity.
class PruningKernel {
  public:
    static constexpr double kLnScaleStep = 256.0 * 0.69314718055994530942;  // ln(2^256)

    // How a parent reads one child: the child's four entries for the parent's pattern q start at
    // values + 4 * index[q * stride], or at values + 4 * q when index is null. counts holds the
    // scale count of each of the child's patterns (at the same positions as its entries, / 4)
    // and is read only when scaled is true; when it is false every count is 0. sums, when not
    // null, holds childSums of the values with this branch's matrix, at the same positions
    // (then index must not be null): a child with fewer patterns than its parent forms each sum
    // once instead of once per parent pattern. The bits are the same either way.
    struct Child {
        const double* values;
        const uint32_t* index;
        std::size_t stride;
        const int32_t* counts;
        bool scaled;
        const double* sums;
    };

    // The transition probabilities of a branch stored by column: out[4k + j] = P[j][k].
    static void columnMatrix(const RateMatrix_JC& matrix, double branchLength, double rate,
                             double out[16]);

    // Writes the entries of the patterns first to last - 1 (out + 4 q) from the children's
    // column matrices and values. Returns false when none of these patterns has a nonzero
    // scale count; counts[first..last) are then left untouched. Returns true when some may:
    // counts[first..last) are then all written.
    static bool prune(const double leftMatrix[16], const double rightMatrix[16], const Child& left,
                      const Child& right, std::size_t first, std::size_t last, double* out,
                      int32_t* counts);

    // For each of count patterns of a child, its four sums over the branch (the sL of the rules
    // above) into sums + 4 p.
    static void childSums(const double matrix[16], const double* values, std::size_t count,
                          double* sums);

    // The mixture at the root of the patterns first to last - 1 where no class was rescaled:
    // out[q] = ((0.0 + w_0 s_0) + w_1 s_1 + ...) + constantOfKind[kinds[q]], classes added in
    // ascending order, s_c = pi_0 e_0 + pi_1 e_1 + pi_2 e_2 + pi_3 e_3 added in ascending j, e the
    // four entries of class c at rows[c] + 4 q (MixtureTreeLikelihood's root).
    static void mixRoots(const double* const* rows, std::size_t classes, const double pi[4],
                         const double* weights, const double constantOfKind[16],
                         const uint8_t* kinds, std::size_t first, std::size_t last, double* out);

    // The plain steps come in a portable form and, where the processor has AVX2, a vector form
    // chosen at run time; both give the same bits. For tests: true selects the portable form,
    // false the best one. Returns whether the selection could be made as asked (there is no
    // vector form to select without AVX2). Not to be called while an evaluation runs.
    static bool usePortableSteps(bool portable);

    // The log-likelihood of one root pattern from its four entries and its scale count.
    static double lnPattern(const double entries[4], int32_t count);
};

#endif
