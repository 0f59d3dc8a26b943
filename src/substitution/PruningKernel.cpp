#include "substitution/PruningKernel.h"

#include <cmath>

#include "substitution/RateMatrix_JC.h"

namespace {

constexpr double kSmallestNormal = 0x1p-1022;
constexpr double kRaiseTarget = 0x1p-256;
constexpr double kScaleFactor = 0x1p256;

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && \
    !defined(__SANITIZE_ADDRESS__)
#define QUORVANTA_KERNEL_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QUORVANTA_KERNEL_CLONES
#endif

#if defined(__GNUC__)
#define QUORVANTA_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define QUORVANTA_ALWAYS_INLINE inline
#endif

bool holdsNoNormal(const double o[4]) {
    return std::fabs(o[0]) < kSmallestNormal && std::fabs(o[1]) < kSmallestNormal &&
           std::fabs(o[2]) < kSmallestNormal && std::fabs(o[3]) < kSmallestNormal;
}

// The four sums of a child advance together over the parent state j (the innermost loop), each
// still adding its terms in ascending k, which lets the compiler give every parent state a
// vector lane without changing a bit. Each sum starts from its first product rather than adding
// that product to 0.0: the two differ only in the sign of a zero, which neither a later product
// or sum nor the logarithm at the root can tell apart.
QUORVANTA_ALWAYS_INLINE void entries(const double* Pt, const double* a, double s[4]) {
    for (int j = 0; j < 4; ++j) s[j] = Pt[j] * a[0];
    for (int k = 1; k < 4; ++k) {
        for (int j = 0; j < 4; ++j) s[j] += Pt[4 * k + j] * a[k];
    }
}

// The plain step over patterns q = first.. until the first whose entries hold no normal double,
// whose index it returns (last when there is none). The test of that pattern's entries goes one
// at a time: almost always the first settles it.
template <bool LeftGather, bool RightGather>
QUORVANTA_ALWAYS_INLINE std::size_t plainSteps(const double* PLt, const double* PRt,
                                               const double* L, const uint32_t* li, std::size_t ls,
                                               const double* R, const uint32_t* ri, std::size_t rs,
                                               std::size_t first, std::size_t last, double* out) {
    for (std::size_t q = first; q < last; ++q) {
        const double* a = L + 4 * (LeftGather ? static_cast<std::size_t>(li[q * ls]) : q);
        const double* b = R + 4 * (RightGather ? static_cast<std::size_t>(ri[q * rs]) : q);
        double sl[4], sr[4];
        entries(PLt, a, sl);
        entries(PRt, b, sr);
        double* o = out + 4 * q;
        for (int j = 0; j < 4; ++j) o[j] = sl[j] * sr[j];
        if (std::fabs(o[0]) < kSmallestNormal && holdsNoNormal(o)) return q;
    }
    return last;
}

using PlainSteps = std::size_t (*)(const double*, const double*, const double*, const uint32_t*,
                                   std::size_t, const double*, const uint32_t*, std::size_t,
                                   std::size_t, std::size_t, double*);

// One clone per way of reading the children, each compiled for the vector units found at run
// time (contiguous children are the common case of TreeLikelihood, gathered ones of PhyloCTMC).
#define QUORVANTA_PLAIN_STEPS(NAME, LG, RG)                                                       \
    QUORVANTA_KERNEL_CLONES std::size_t NAME(const double* PLt, const double* PRt,                \
                                             const double* L, const uint32_t* li, std::size_t ls, \
                                             const double* R, const uint32_t* ri, std::size_t rs, \
                                             std::size_t f, std::size_t l, double* out) {         \
        return plainSteps<LG, RG>(PLt, PRt, L, li, ls, R, ri, rs, f, l, out);                     \
    }
QUORVANTA_PLAIN_STEPS(plainContiguous, false, false)
QUORVANTA_PLAIN_STEPS(plainGatherLeft, true, false)
QUORVANTA_PLAIN_STEPS(plainGatherRight, false, true)
QUORVANTA_PLAIN_STEPS(plainGatherBoth, true, true)
#undef QUORVANTA_PLAIN_STEPS

// A child's entries multiplied by 2^256 until their largest reaches 2^-256 (not at all when
// they are all zero or not numbers); returns how often.
int raise(const double* a, double x[4]) {
    double largest = 0.0;
    for (int k = 0; k < 4; ++k) {
        x[k] = a[k];
        const double m = std::fabs(a[k]);
        if (m > largest) largest = m;
    }
    int steps = 0;
    while (largest != 0.0 && largest < kRaiseTarget) {
        largest *= kScaleFactor;
        for (int k = 0; k < 4; ++k) x[k] *= kScaleFactor;
        ++steps;
    }
    return steps;
}

// The pattern computed again from rescaled children (see the header); returns the steps taken.
int rescaledStep(const double* PLt, const double* PRt, const double* a, const double* b,
                 double* o) {
    double x[4], y[4], sl[4], sr[4];
    int steps = raise(a, x) + raise(b, y);
    entries(PLt, x, sl);
    entries(PRt, y, sr);
    for (int j = 0; j < 4; ++j) o[j] = sl[j] * sr[j];
    while (holdsNoNormal(o) && (o[0] != 0.0 || o[1] != 0.0 || o[2] != 0.0 || o[3] != 0.0)) {
        for (int j = 0; j < 4; ++j) o[j] *= kScaleFactor;
        ++steps;
    }
    return steps;
}

std::size_t position(const PruningKernel::Child& c, std::size_t q) {
    return c.index != nullptr ? static_cast<std::size_t>(c.index[q * c.stride]) : q;
}

}  // namespace

void PruningKernel::columnMatrix(const RateMatrix_JC& matrix, double branchLength, double rate,
                                 double out[16]) {
    double p[16];
    matrix.fillTransitionProbabilities(branchLength, rate, p);
    for (int j = 0; j < 4; ++j) {
        for (int k = 0; k < 4; ++k) out[4 * k + j] = p[4 * j + k];
    }
}

bool PruningKernel::prune(const double leftMatrix[16], const double rightMatrix[16],
                          const Child& left, const Child& right, std::size_t first,
                          std::size_t last, double* out, int32_t* counts) {
    const PlainSteps steps = left.index != nullptr
                                 ? (right.index != nullptr ? plainGatherBoth : plainGatherLeft)
                                 : (right.index != nullptr ? plainGatherRight : plainContiguous);
    bool written = false;
    for (std::size_t q = first; q < last; ++q) {
        q = steps(leftMatrix, rightMatrix, left.values, left.index, left.stride, right.values,
                  right.index, right.stride, q, last, out);
        if (q == last) break;
        if (!written) {
            for (std::size_t p = first; p < last; ++p) counts[p] = 0;
            written = true;
        }
        counts[q] = rescaledStep(leftMatrix, rightMatrix, left.values + 4 * position(left, q),
                                 right.values + 4 * position(right, q), out + 4 * q);
    }
    if (left.scaled || right.scaled) {
        if (!written) {
            for (std::size_t p = first; p < last; ++p) counts[p] = 0;
            written = true;
        }
        for (std::size_t q = first; q < last; ++q) {
            if (left.scaled) counts[q] += left.counts[position(left, q)];
            if (right.scaled) counts[q] += right.counts[position(right, q)];
        }
    }
    return written;
}

double PruningKernel::lnPattern(const double entries[4], int32_t count) {
    double s = 0.0;
    for (int j = 0; j < 4; ++j) s += entries[j] * 0.25;
    const double ln = std::log(s);
    return count != 0 ? ln - static_cast<double>(count) * kLnScaleStep : ln;
}
