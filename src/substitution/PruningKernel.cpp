#include "substitution/PruningKernel.h"

#include <atomic>
#include <cmath>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include "substitution/RateMatrix_JC.h"

namespace {

constexpr double kSmallestNormal = 0x1p-1022;
constexpr double kRaiseTarget = 0x1p-256;
constexpr double kScaleFactor = 0x1p256;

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

// How the plain step reads one child at the parent's pattern q: kContiguous, the child's raw
// entries at q; kGathered, its raw entries at index[q * stride]; kSummed, the child's four sums
// already formed (PruningKernel::childSums) at index[q * stride].
enum Mode { kContiguous = 0, kGathered = 1, kSummed = 2 };

// The plain step over patterns q = first.. until the first whose entries hold no normal double,
// whose index it returns (last when there is none). The test of that pattern's entries goes one
// at a time: almost always the first settles it.
template <int LeftMode, int RightMode>
std::size_t plainSteps(const double* PLt, const double* PRt, const double* L, const uint32_t* li,
                       std::size_t ls, const double* R, const uint32_t* ri, std::size_t rs,
                       std::size_t first, std::size_t last, double* out) {
    for (std::size_t q = first; q < last; ++q) {
        const double* a =
            L + 4 * (LeftMode != kContiguous ? static_cast<std::size_t>(li[q * ls]) : q);
        const double* b =
            R + 4 * (RightMode != kContiguous ? static_cast<std::size_t>(ri[q * rs]) : q);
        double sl[4], sr[4];
        if (LeftMode == kSummed) {
            for (int j = 0; j < 4; ++j) sl[j] = a[j];
        } else {
            entries(PLt, a, sl);
        }
        if (RightMode == kSummed) {
            for (int j = 0; j < 4; ++j) sr[j] = b[j];
        } else {
            entries(PRt, b, sr);
        }
        double* o = out + 4 * q;
        for (int j = 0; j < 4; ++j) o[j] = sl[j] * sr[j];
        if (std::fabs(o[0]) < kSmallestNormal && holdsNoNormal(o)) return q;
    }
    return last;
}

using PlainSteps = std::size_t (*)(const double*, const double*, const double*, const uint32_t*,
                                   std::size_t, const double*, const uint32_t*, std::size_t,
                                   std::size_t, std::size_t, double*);

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUORVANTA_AVX2_KERNEL 1

// A child's four sums with AVX2 vectors, one lane per parent state: every child entry is
// broadcast straight from memory and multiplied by a column of the matrix, and the products are
// added in ascending k exactly as entries() does (no fused multiply-add), so both give the same
// bits.
template <int Mode>
__attribute__((target("avx2"), always_inline)) inline __m256d vectorSums(
    const __m256d& c0, const __m256d& c1, const __m256d& c2, const __m256d& c3, const double* a) {
    if (Mode == kSummed) return _mm256_loadu_pd(a);
    __m256d s = _mm256_mul_pd(c0, _mm256_broadcast_sd(a));
    s = _mm256_add_pd(s, _mm256_mul_pd(c1, _mm256_broadcast_sd(a + 1)));
    s = _mm256_add_pd(s, _mm256_mul_pd(c2, _mm256_broadcast_sd(a + 2)));
    return _mm256_add_pd(s, _mm256_mul_pd(c3, _mm256_broadcast_sd(a + 3)));
}

// The plain step with AVX2 vectors, chosen at run time where the processor has them.
template <int LeftMode, int RightMode>
__attribute__((target("avx2"))) std::size_t vectorSteps(const double* PLt, const double* PRt,
                                                        const double* L, const uint32_t* li,
                                                        std::size_t ls, const double* R,
                                                        const uint32_t* ri, std::size_t rs,
                                                        std::size_t first, std::size_t last,
                                                        double* out) {
    const __m256d l0 = _mm256_loadu_pd(PLt), l1 = _mm256_loadu_pd(PLt + 4),
                  l2 = _mm256_loadu_pd(PLt + 8), l3 = _mm256_loadu_pd(PLt + 12);
    const __m256d r0 = _mm256_loadu_pd(PRt), r1 = _mm256_loadu_pd(PRt + 4),
                  r2 = _mm256_loadu_pd(PRt + 8), r3 = _mm256_loadu_pd(PRt + 12);
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffll));
    const __m256d smallest = _mm256_set1_pd(kSmallestNormal);
    for (std::size_t q = first; q < last; ++q) {
        const double* a =
            L + 4 * (LeftMode != kContiguous ? static_cast<std::size_t>(li[q * ls]) : q);
        const double* b =
            R + 4 * (RightMode != kContiguous ? static_cast<std::size_t>(ri[q * rs]) : q);
        const __m256d o = _mm256_mul_pd(vectorSums<LeftMode>(l0, l1, l2, l3, a),
                                        vectorSums<RightMode>(r0, r1, r2, r3, b));
        _mm256_storeu_pd(out + 4 * q, o);
        const __m256d tiny = _mm256_cmp_pd(_mm256_and_pd(o, magnitude), smallest, _CMP_LT_OQ);
        if (_mm256_movemask_pd(tiny) == 0xF) return q;
    }
    return last;
}

// childSums with AVX2 vectors: the same products added in the same order as entries().
__attribute__((target("avx2"))) void vectorChildSums(const double* Pt, const double* values,
                                                     std::size_t count, double* sums) {
    const __m256d c0 = _mm256_loadu_pd(Pt), c1 = _mm256_loadu_pd(Pt + 4),
                  c2 = _mm256_loadu_pd(Pt + 8), c3 = _mm256_loadu_pd(Pt + 12);
    for (std::size_t p = 0; p < count; ++p) {
        _mm256_storeu_pd(sums + 4 * p, vectorSums<kContiguous>(c0, c1, c2, c3, values + 4 * p));
    }
}

// mixRoots with AVX2 vectors, one lane per pattern: four patterns' entries of a class are
// transposed so that each vector holds one state of four patterns, and the products and sums are
// formed in the order of the portable form, lane by lane (no fused multiply-add).
__attribute__((target("avx2"))) void vectorMixRoots(const double* const* rows,
                                                    std::size_t classes, const double* pi,
                                                    const double* weights,
                                                    const double* constantOfKind,
                                                    const uint8_t* kinds, std::size_t first,
                                                    std::size_t last, double* out) {
    const __m256d p0 = _mm256_set1_pd(pi[0]), p1 = _mm256_set1_pd(pi[1]),
                  p2 = _mm256_set1_pd(pi[2]), p3 = _mm256_set1_pd(pi[3]);
    std::size_t q = first;
    for (; q + 4 <= last; q += 4) {
        __m256d total = _mm256_setzero_pd();
        for (std::size_t c = 0; c < classes; ++c) {
            const double* e = rows[c] + 4 * q;
            const __m256d a = _mm256_loadu_pd(e), b = _mm256_loadu_pd(e + 4),
                          x = _mm256_loadu_pd(e + 8), y = _mm256_loadu_pd(e + 12);
            const __m256d ab0 = _mm256_unpacklo_pd(a, b), ab1 = _mm256_unpackhi_pd(a, b);
            const __m256d xy0 = _mm256_unpacklo_pd(x, y), xy1 = _mm256_unpackhi_pd(x, y);
            const __m256d e0 = _mm256_permute2f128_pd(ab0, xy0, 0x20);
            const __m256d e1 = _mm256_permute2f128_pd(ab1, xy1, 0x20);
            const __m256d e2 = _mm256_permute2f128_pd(ab0, xy0, 0x31);
            const __m256d e3 = _mm256_permute2f128_pd(ab1, xy1, 0x31);
            __m256d sum = _mm256_mul_pd(p0, e0);
            sum = _mm256_add_pd(sum, _mm256_mul_pd(p1, e1));
            sum = _mm256_add_pd(sum, _mm256_mul_pd(p2, e2));
            sum = _mm256_add_pd(sum, _mm256_mul_pd(p3, e3));
            total = _mm256_add_pd(total, _mm256_mul_pd(_mm256_set1_pd(weights[c]), sum));
        }
        const __m256d constant =
            _mm256_set_pd(constantOfKind[kinds[q + 3]], constantOfKind[kinds[q + 2]],
                          constantOfKind[kinds[q + 1]], constantOfKind[kinds[q]]);
        _mm256_storeu_pd(out + q, _mm256_add_pd(total, constant));
    }
    for (; q < last; ++q) {
        double total = 0.0;
        for (std::size_t c = 0; c < classes; ++c) {
            const double* e = rows[c] + 4 * q;
            double sum = pi[0] * e[0];
            for (int j = 1; j < 4; ++j) sum += pi[j] * e[j];
            total += weights[c] * sum;
        }
        out[q] = total + constantOfKind[kinds[q]];
    }
}
#endif

void portableMixRoots(const double* const* rows, std::size_t classes, const double* pi,
                      const double* weights, const double* constantOfKind, const uint8_t* kinds,
                      std::size_t first, std::size_t last, double* out) {
    for (std::size_t q = first; q < last; ++q) {
        double total = 0.0;
        for (std::size_t c = 0; c < classes; ++c) {
            const double* e = rows[c] + 4 * q;
            double sum = pi[0] * e[0];
            for (int j = 1; j < 4; ++j) sum += pi[j] * e[j];
            total += weights[c] * sum;
        }
        out[q] = total + constantOfKind[kinds[q]];
    }
}

using MixRoots = void (*)(const double* const*, std::size_t, const double*, const double*,
                          const double*, const uint8_t*, std::size_t, std::size_t, double*);

void portableChildSums(const double* Pt, const double* values, std::size_t count, double* sums) {
    for (std::size_t p = 0; p < count; ++p) entries(Pt, values + 4 * p, sums + 4 * p);
}

using ChildSums = void (*)(const double*, const double*, std::size_t, double*);

// Every way of reading the two children, portable and with vectors.
struct StepTable {
    PlainSteps steps[9];  // [3 * left mode + right mode]
    ChildSums sums;
    MixRoots mix;
};

#define QUORVANTA_STEP_ROW(FN, LM) FN<LM, kContiguous>, FN<LM, kGathered>, FN<LM, kSummed>
const StepTable kPortable = {
    {QUORVANTA_STEP_ROW(plainSteps, kContiguous), QUORVANTA_STEP_ROW(plainSteps, kGathered),
     QUORVANTA_STEP_ROW(plainSteps, kSummed)},
    portableChildSums, portableMixRoots};
#ifdef QUORVANTA_AVX2_KERNEL
const StepTable kVector = {
    {QUORVANTA_STEP_ROW(vectorSteps, kContiguous), QUORVANTA_STEP_ROW(vectorSteps, kGathered),
     QUORVANTA_STEP_ROW(vectorSteps, kSummed)},
    vectorChildSums, vectorMixRoots};
#endif
#undef QUORVANTA_STEP_ROW

const StepTable* chosenSteps(bool portable) {
#ifdef QUORVANTA_AVX2_KERNEL
    static const bool hasAvx2 = __builtin_cpu_supports("avx2");
    if (hasAvx2 && !portable) return &kVector;
#endif
    (void)portable;
    return &kPortable;
}

std::atomic<const StepTable*> steps{nullptr};

const StepTable& stepTable() {
    const StepTable* t = steps.load(std::memory_order_relaxed);
    if (t == nullptr) {
        t = chosenSteps(false);
        steps.store(t, std::memory_order_relaxed);
    }
    return *t;
}

int modeOf(const PruningKernel::Child& c) {
    return c.sums != nullptr ? kSummed : c.index != nullptr ? kGathered : kContiguous;
}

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
    const PlainSteps steps = stepTable().steps[3 * modeOf(left) + modeOf(right)];
    const double* L = left.sums != nullptr ? left.sums : left.values;
    const double* R = right.sums != nullptr ? right.sums : right.values;
    bool written = false;
    for (std::size_t q = first; q < last; ++q) {
        q = steps(leftMatrix, rightMatrix, L, left.index, left.stride, R, right.index, right.stride,
                  q, last, out);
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

void PruningKernel::childSums(const double matrix[16], const double* values, std::size_t count,
                              double* sums) {
    stepTable().sums(matrix, values, count, sums);
}

void PruningKernel::mixRoots(const double* const* rows, std::size_t classes, const double pi[4],
                             const double* weights, const double constantOfKind[16],
                             const uint8_t* kinds, std::size_t first, std::size_t last,
                             double* out) {
    stepTable().mix(rows, classes, pi, weights, constantOfKind, kinds, first, last, out);
}

bool PruningKernel::usePortableSteps(bool portable) {
    const StepTable* t = chosenSteps(portable);
    steps.store(t, std::memory_order_relaxed);
    return (t == &kPortable) == portable;
}

double PruningKernel::lnPattern(const double entries[4], int32_t count) {
    double s = 0.0;
    for (int j = 0; j < 4; ++j) s += entries[j] * 0.25;
    const double ln = std::log(s);
    return count != 0 ? ln - static_cast<double>(count) * kLnScaleStep : ln;
}
