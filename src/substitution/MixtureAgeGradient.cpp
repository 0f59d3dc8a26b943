#include "substitution/MixtureAgeGradient.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "data/Alignment.h"
#include "data/SitePatterns.h"
#include "substitution/BranchDerivatives.h"
#include "substitution/SiteModel.h"
#include "substitution/SubstitutionModel.h"
#include "tree/TimeTree.h"

namespace {

constexpr std::size_t B = MixtureAgeGradient::kBlock;
constexpr double kBelow = 0x1p-256, kFactor = 0x1p256;
constexpr uint8_t kSmall = SmallSubtrees::kSmall;

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUORVANTA_AVX2_MIXTURE_GRADIENT 1
#endif

#if defined(__GNUC__)
#define QUORVANTA_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define QUORVANTA_ALWAYS_INLINE inline
#endif

// What one block needs; the pointers at per-block data (codes, weights, common states) are at
// the block's own.
struct BlockInput {
    int taxa;
    int root;
    std::size_t classes;
    const int* order;  // the wide inner nodes, children first
    std::size_t innerCount;
    const uint8_t* kind;      // per node: tip, wide or small
    const uint32_t* maps;     // the small nodes' maps, at the block's first pattern
    std::size_t mapStride;    // between two inner nodes' maps
    std::size_t ownStride;    // own patterns per small node and class
    const double* ownX;       // [inner][class][ownStride][4]
    const double* ownCounts;  // [inner][class][ownStride]
    double* ownD;             // [inner][class][ownStride][4]
    const int* lefts;
    const int* rights;
    const double* matrices;     // [node][class][16]
    const double* derivatives;  // [node][class][16]
    const double* tipX;         // [tip][class][16 kinds][4]
    const double* tipY;
    const int32_t* codes;  // [tip][kBlock]
    const double* weights;
    const uint8_t* common;
    const double* invariableOf;  // [16]
    const double* frequencies;
    const double* classWeights;
    double* x;       // [node][class][4 kBlock]
    double* u;       // [inner][class][4 kBlock]
    double* o;       // [inner][4 kBlock]
    double* rootO;   // [4 kBlock]: the frequencies
    double* gamma;   // [class][kBlock]: w gamma_c / L scale
    double* sums;    // [class][kBlock]
    double* dLeft;   // [4 kBlock]
    double* dRight;  // [4 kBlock]
    double* ratio;   // [kBlock]
    double* counts;  // [class][kBlock]: the scale steps, in doubles
    double* flags;   // [kBlock]
    double* lanes;    // [node][kBlock]
};

QUORVANTA_ALWAYS_INLINE double* xOf(const BlockInput& in, int v, std::size_t c) {
    return in.x + (std::size_t(v) * in.classes + c) * 4 * B;
}
QUORVANTA_ALWAYS_INLINE double* uOf(const BlockInput& in, int v, std::size_t c) {
    return in.u + (std::size_t(v - in.taxa) * in.classes + c) * 4 * B;
}
QUORVANTA_ALWAYS_INLINE const double* matrixOf(const double* m, const BlockInput& in, int v,
                                               std::size_t c) {
    return m + (std::size_t(v) * in.classes + c) * 16;
}

// out = M in for every pattern of the block (M row-major): one pass over the block with the
// matrix's sixteen entries held in registers, four lanes or two at a time.
QUORVANTA_ALWAYS_INLINE void matrixTimes(const double* __restrict m, const double* __restrict in,
                                         double* __restrict out) {
    const double m0 = m[0], m1 = m[1], m2 = m[2], m3 = m[3], m4 = m[4], m5 = m[5], m6 = m[6],
                 m7 = m[7], m8 = m[8], m9 = m[9], m10 = m[10], m11 = m[11], m12 = m[12],
                 m13 = m[13], m14 = m[14], m15 = m[15];
    for (std::size_t k = 0; k < B; ++k) {
        const double a = in[k], b = in[B + k], c = in[2 * B + k], d = in[3 * B + k];
        out[k] = m0 * a + m1 * b + m2 * c + m3 * d;
        out[B + k] = m4 * a + m5 * b + m6 * c + m7 * d;
        out[2 * B + k] = m8 * a + m9 * b + m10 * c + m11 * d;
        out[3 * B + k] = m12 * a + m13 * b + m14 * c + m15 * d;
    }
}

// A tip's vector of the block from its table of the kinds of character.
QUORVANTA_ALWAYS_INLINE void fromTable(const double* __restrict table,
                                       const int32_t* __restrict code, double* __restrict out) {
    for (std::size_t k = 0; k < B; ++k) {
        const double* t = table + 4 * code[k];
        out[k] = t[0];
        out[B + k] = t[1];
        out[2 * B + k] = t[2];
        out[3 * B + k] = t[3];
    }
}

// The larger of a and b, as the processor's max instruction has it (b where they are equal or
// one is NaN), so that the portable loops and the vector ones decide alike.
QUORVANTA_ALWAYS_INLINE double larger(double a, double b) { return a > b ? a : b; }

// Whether a pattern's entries, largest m, are raised by one step, and whether one step is not
// enough (the rare case the vector loops leave to repair).
QUORVANTA_ALWAYS_INLINE bool isLow(double m) { return (m < kBelow) & (m > 0.0); }
QUORVANTA_ALWAYS_INLINE bool isStillLow(double m) { return (m < kBelow) & (m * kFactor < kBelow) & (m > 0.0); }

// Raises every pattern whose largest entry is below 2^-256 and not zero until it is not,
// counting the steps when counts is not null.
void repair(double* x, double* counts) {
    for (std::size_t k = 0; k < B; ++k) {
        for (;;) {
            const double m = larger(larger(x[k], x[B + k]), larger(x[2 * B + k], x[3 * B + k]));
            if (!isLow(m)) break;
            for (int j = 0; j < 4; ++j) x[j * B + k] *= kFactor;
            if (counts != nullptr) counts[k] += 1.0;
        }
    }
}

// Whether some lane's flag is set (the flags are 0 or 1).
QUORVANTA_ALWAYS_INLINE bool anySet(const double* flags) {
    double any = 0.0;
    for (std::size_t k = 0; k < B; ++k) any += flags[k];
    return any > 0.0;
}

// A small child's X of the block in class c from its own patterns, and its scale steps added
// to the patterns' counts.
void gatherSmall(const BlockInput& in, int v, std::size_t c, double* __restrict x,
                 double* __restrict counts) {
    const std::size_t first = (std::size_t(v - in.taxa) * in.classes + c) * in.ownStride;
    const uint32_t* map = in.maps + std::size_t(v - in.taxa) * in.mapStride;
    const double* own = in.ownX + 4 * first;
    const double* steps = in.ownCounts + first;
    for (std::size_t k = 0; k < B; ++k) {
        const double* o = own + 4 * std::size_t(map[k]);
        x[k] = o[0];
        x[B + k] = o[1];
        x[2 * B + k] = o[2];
        x[3 * B + k] = o[3];
        counts[k] += steps[map[k]];
    }
}

// A small child's outside sums: ratio D of every pattern of the block added into its own
// pattern, lane by lane in order.
void scatterSmall(const BlockInput& in, int v, std::size_t c, const double* __restrict d,
                  const double* __restrict ratio) {
    const std::size_t first = (std::size_t(v - in.taxa) * in.classes + c) * in.ownStride;
    const uint32_t* map = in.maps + std::size_t(v - in.taxa) * in.mapStride;
    double* own = in.ownD + 4 * first;
    for (std::size_t k = 0; k < B; ++k) {
        double* o = own + 4 * std::size_t(map[k]);
        const double r = ratio[k];
        o[0] += r * d[k];
        o[1] += r * d[B + k];
        o[2] += r * d[2 * B + k];
        o[3] += r * d[3 * B + k];
    }
}

// U_p = X_l o X_r, each pattern raised once by 2^256 where its largest entry is below 2^-256
// (a select between two constants, which keeps the loop free of branches and vectorised; the
// counts are doubles, exact for any count, so that no integer lane breaks the vectors). flags[k]
// says whether pattern k is still below after one step.
QUORVANTA_ALWAYS_INLINE void product(const double* __restrict xl, const double* __restrict xr,
                                     double* __restrict up, double* __restrict counts,
                                     double* __restrict flags) {
    for (std::size_t k = 0; k < B; ++k) {
        const double a = xl[k] * xr[k], b = xl[B + k] * xr[B + k];
        const double c = xl[2 * B + k] * xr[2 * B + k], d = xl[3 * B + k] * xr[3 * B + k];
        const double m = larger(larger(a, b), larger(c, d));
        const bool low = isLow(m);
        const double f = low ? kFactor : 1.0;
        up[k] = a * f;
        up[B + k] = b * f;
        up[2 * B + k] = c * f;
        up[3 * B + k] = d * f;
        counts[k] += low ? 1.0 : 0.0;
        flags[k] = isStillLow(m) ? 1.0 : 0.0;
    }
}

#ifdef QUORVANTA_AVX2_MIXTURE_GRADIENT
// The same loops four lanes at a time: the same operations in the same order in every lane, so
// the same bits as the portable ones (no fused multiply-adds; max as `larger` has it).
#define QUORVANTA_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline
// The kernels the passes call, one call per node, class and block: compiled for AVX2 on their
// own, as the passes around them are compiled once for both copies.
#define QUORVANTA_AVX2 __attribute__((target("avx2")))

QUORVANTA_AVX2 void matrixTimesAvx2(const double* m, const double* in, double* out) {
    matrixTimes(m, in, out);
}

QUORVANTA_AVX2_INLINE __m256d lowMask(__m256d m) {
    return _mm256_and_pd(_mm256_cmp_pd(m, _mm256_set1_pd(kBelow), _CMP_LT_OQ),
                         _mm256_cmp_pd(m, _mm256_setzero_pd(), _CMP_GT_OQ));
}
QUORVANTA_AVX2_INLINE __m256d largest(__m256d a, __m256d b, __m256d c, __m256d d) {
    return _mm256_max_pd(_mm256_max_pd(a, b), _mm256_max_pd(c, d));
}
QUORVANTA_AVX2_INLINE __m256d dot(__m256d a0, __m256d b0, __m256d a1, __m256d b1, __m256d a2,
                                  __m256d b2, __m256d a3, __m256d b3) {
    return _mm256_add_pd(
        _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(a0, b0), _mm256_mul_pd(a1, b1)),
                      _mm256_mul_pd(a2, b2)),
        _mm256_mul_pd(a3, b3));
}
// Raises a pattern's four entries where mask says so; flags: whether one step is not enough.
QUORVANTA_AVX2_INLINE void raise(__m256d m, __m256d& a, __m256d& b, __m256d& c, __m256d& d,
                                 __m256d& low, double* flags) {
    const __m256d one = _mm256_set1_pd(1.0), factor = _mm256_set1_pd(kFactor);
    low = lowMask(m);
    const __m256d f = _mm256_blendv_pd(one, factor, low);
    a = _mm256_mul_pd(a, f);
    b = _mm256_mul_pd(b, f);
    c = _mm256_mul_pd(c, f);
    d = _mm256_mul_pd(d, f);
    const __m256d still =
        _mm256_and_pd(low, _mm256_cmp_pd(_mm256_mul_pd(m, factor), _mm256_set1_pd(kBelow), _CMP_LT_OQ));
    _mm256_storeu_pd(flags, _mm256_and_pd(still, one));
}

QUORVANTA_AVX2 void productAvx2(const double* xl, const double* xr, double* up,
                                       double* counts, double* flags) {
    const __m256d one = _mm256_set1_pd(1.0);
    for (std::size_t k = 0; k < B; k += 4) {
        __m256d a = _mm256_mul_pd(_mm256_loadu_pd(xl + k), _mm256_loadu_pd(xr + k));
        __m256d b = _mm256_mul_pd(_mm256_loadu_pd(xl + B + k), _mm256_loadu_pd(xr + B + k));
        __m256d c = _mm256_mul_pd(_mm256_loadu_pd(xl + 2 * B + k), _mm256_loadu_pd(xr + 2 * B + k));
        __m256d d = _mm256_mul_pd(_mm256_loadu_pd(xl + 3 * B + k), _mm256_loadu_pd(xr + 3 * B + k));
        __m256d low;
        raise(largest(a, b, c, d), a, b, c, d, low, flags + k);
        _mm256_storeu_pd(up + k, a);
        _mm256_storeu_pd(up + B + k, b);
        _mm256_storeu_pd(up + 2 * B + k, c);
        _mm256_storeu_pd(up + 3 * B + k, d);
        _mm256_storeu_pd(counts + k, _mm256_add_pd(_mm256_loadu_pd(counts + k), _mm256_and_pd(low, one)));
    }
}

QUORVANTA_AVX2 void outsideOfChildrenAvx2(const double* op, const double* xl,
                                                 const double* xr, const double* gamma,
                                                 double* dl, double* dr, double* ratio) {
    for (std::size_t k = 0; k < B; k += 4) {
        __m256d a[4], l[4];
        for (std::size_t j = 0; j < 4; ++j) {
            const __m256d o = _mm256_loadu_pd(op + j * B + k);
            l[j] = _mm256_loadu_pd(xl + j * B + k);
            a[j] = _mm256_mul_pd(o, _mm256_loadu_pd(xr + j * B + k));
            _mm256_storeu_pd(dl + j * B + k, a[j]);
            _mm256_storeu_pd(dr + j * B + k, _mm256_mul_pd(o, l[j]));
        }
        const __m256d z = dot(a[0], l[0], a[1], l[1], a[2], l[2], a[3], l[3]);
        const __m256d g = _mm256_loadu_pd(gamma + k);
        const __m256d q = _mm256_div_pd(g, z);
        _mm256_storeu_pd(ratio + k, _mm256_blendv_pd(_mm256_setzero_pd(), q,
                                                     _mm256_cmp_pd(g, _mm256_setzero_pd(), _CMP_GT_OQ)));
    }
}

// Four patterns' entries from their tables' rows (a row per pattern, one load each), turned
// into the entries state by state.
QUORVANTA_AVX2_INLINE void rowsOf(const double* table, const int32_t* code, __m256d t[4]) {
    const __m256d r0 = _mm256_loadu_pd(table + 4 * code[0]);
    const __m256d r1 = _mm256_loadu_pd(table + 4 * code[1]);
    const __m256d r2 = _mm256_loadu_pd(table + 4 * code[2]);
    const __m256d r3 = _mm256_loadu_pd(table + 4 * code[3]);
    const __m256d a = _mm256_unpacklo_pd(r0, r1), b = _mm256_unpackhi_pd(r0, r1);
    const __m256d c = _mm256_unpacklo_pd(r2, r3), d = _mm256_unpackhi_pd(r2, r3);
    t[0] = _mm256_permute2f128_pd(a, c, 0x20);
    t[1] = _mm256_permute2f128_pd(b, d, 0x20);
    t[2] = _mm256_permute2f128_pd(a, c, 0x31);
    t[3] = _mm256_permute2f128_pd(b, d, 0x31);
}

QUORVANTA_AVX2 void fromTableAvx2(const double* table, const int32_t* code, double* out) {
    for (std::size_t k = 0; k < B; k += 4) {
        __m256d t[4];
        rowsOf(table, code + k, t);
        for (std::size_t j = 0; j < 4; ++j) _mm256_storeu_pd(out + j * B + k, t[j]);
    }
}

QUORVANTA_AVX2 void tipTermsAvx2(const double* table, const int32_t* code, const double* d,
                                 const double* ratio, double* lane) {
    for (std::size_t k = 0; k < B; k += 4) {
        __m256d t[4];
        rowsOf(table, code + k, t);
        const __m256d num = dot(_mm256_loadu_pd(d + k), t[0], _mm256_loadu_pd(d + B + k), t[1],
                                _mm256_loadu_pd(d + 2 * B + k), t[2],
                                _mm256_loadu_pd(d + 3 * B + k), t[3]);
        _mm256_storeu_pd(lane + k, _mm256_add_pd(_mm256_loadu_pd(lane + k),
                                                 _mm256_mul_pd(_mm256_loadu_pd(ratio + k), num)));
    }
}

QUORVANTA_AVX2 void innerTermsAvx2(const double* m, const double* q, const double* uv,
                                          const double* d, const double* ratio, double* lane,
                                          double* ov, double* flags) {
    for (std::size_t k = 0; k < B; k += 4) {
        const __m256d u0 = _mm256_loadu_pd(uv + k), u1 = _mm256_loadu_pd(uv + B + k),
                      u2 = _mm256_loadu_pd(uv + 2 * B + k), u3 = _mm256_loadu_pd(uv + 3 * B + k);
        const __m256d d0 = _mm256_loadu_pd(d + k), d1 = _mm256_loadu_pd(d + B + k),
                      d2 = _mm256_loadu_pd(d + 2 * B + k), d3 = _mm256_loadu_pd(d + 3 * B + k);
        __m256d y[4];
        for (int j = 0; j < 4; ++j) {
            y[j] = dot(_mm256_set1_pd(m[4 * j]), u0, _mm256_set1_pd(m[4 * j + 1]), u1,
                       _mm256_set1_pd(m[4 * j + 2]), u2, _mm256_set1_pd(m[4 * j + 3]), u3);
        }
        const __m256d num = dot(d0, y[0], d1, y[1], d2, y[2], d3, y[3]);
        _mm256_storeu_pd(lane + k, _mm256_add_pd(_mm256_loadu_pd(lane + k),
                                                 _mm256_mul_pd(_mm256_loadu_pd(ratio + k), num)));
        __m256d o[4];
        for (int j = 0; j < 4; ++j) {
            o[j] = dot(_mm256_set1_pd(q[j]), d0, _mm256_set1_pd(q[4 + j]), d1,
                       _mm256_set1_pd(q[8 + j]), d2, _mm256_set1_pd(q[12 + j]), d3);
        }
        __m256d low;
        raise(largest(o[0], o[1], o[2], o[3]), o[0], o[1], o[2], o[3], low, flags + k);
        for (int j = 0; j < 4; ++j) _mm256_storeu_pd(ov + j * B + k, o[j]);
    }
}
#endif

// A kernel's AVX2 copy where the pass is compiled for it, else the portable one.
#ifdef QUORVANTA_AVX2_MIXTURE_GRADIENT
#define CALL(kernel, ...)                  \
    do {                                   \
        if constexpr (Avx) {               \
            kernel##Avx2(__VA_ARGS__);     \
        } else {                           \
            kernel(__VA_ARGS__);           \
        }                                  \
    } while (false)
#else
#define CALL(kernel, ...) kernel(__VA_ARGS__)
#endif

// The post-order pass of one class: X of every child of a wide node, U of every wide node.
template <bool Avx>
QUORVANTA_ALWAYS_INLINE void upPass(const BlockInput& in, std::size_t c) {
    double* counts = in.counts + c * B;
    for (std::size_t i = 0; i < in.innerCount; ++i) {
        const int p = in.order[i];
        for (int child : {in.lefts[p], in.rights[p]}) {
            double* x = xOf(in, child, c);
            if (child < in.taxa) {
                CALL(fromTable, in.tipX + (std::size_t(child) * in.classes + c) * 64,
                     in.codes + std::size_t(child) * B, x);
            } else if (in.kind[child] == kSmall) {
                gatherSmall(in, child, c, x, counts);
            } else {
                CALL(matrixTimes, matrixOf(in.matrices, in, child, c), uOf(in, child, c), x);
            }
        }
        double* up = uOf(in, p, c);
        const double* xl = xOf(in, in.lefts[p], c);
        const double* xr = xOf(in, in.rights[p], c);
        CALL(product, xl, xr, up, counts, in.flags);
        if (anySet(in.flags)) repair(up, counts);
    }
}

// Per pattern, the posterior weight of each class times the pattern's count, over the
// likelihood: gamma_c = w_c L_c / L with L = sum over c of w_c L_c + the invariable class. The
// classes' values are compared as MixtureTreeLikelihood does: with an invariable part at their
// true size, else relative to the class with the fewest rescalings. Returns whether a counted
// pattern is impossible (L = 0, or not finite).
QUORVANTA_ALWAYS_INLINE bool classWeights(const BlockInput& in) {
    const std::size_t classes = in.classes;
    for (std::size_t c = 0; c < classes; ++c) {
        const double* root = uOf(in, in.root, c);
        double* s = in.sums + c * B;
        const double* pi = in.frequencies;
        for (std::size_t k = 0; k < B; ++k) {
            s[k] = pi[0] * root[k] + pi[1] * root[B + k] + pi[2] * root[2 * B + k] +
                   pi[3] * root[3 * B + k];
        }
    }
    bool impossible = false;
    for (std::size_t k = 0; k < B; ++k) {
        double fewest = INFINITY;
        for (std::size_t c = 0; c < classes; ++c) {
            if (in.sums[c * B + k] > 0.0) fewest = std::min(fewest, in.counts[c * B + k]);
        }
        const double constant = in.invariableOf[in.common[k]];
        const double shift = constant > 0.0 || fewest == INFINITY ? 0.0 : fewest;
        double total = 0.0;
        for (std::size_t c = 0; c < classes; ++c) {
            const double steps = in.counts[c * B + k] - shift;
            const double term = in.classWeights[c] * in.sums[c * B + k];
            const double t = steps == 0.0 ? term : std::ldexp(term, -256 * int(steps));
            in.gamma[c * B + k] = t;
            total += t;
        }
        total += constant;
        double scale = in.weights[k] / total;
        if (!(total > 0.0 && total < INFINITY)) {
            impossible |= in.weights[k] > 0.0;
            scale = 0.0;
        }
        for (std::size_t c = 0; c < classes; ++c) in.gamma[c * B + k] *= scale;
    }
    return impossible;
}

// At a parent: its children's D = O_p o X_sibling, and the ratio w gamma / z with z = D_l . X_l
// (zero where the class has no weight, so that a class of likelihood 0 adds nothing rather than
// 0/0).
QUORVANTA_ALWAYS_INLINE void outsideOfChildren(const double* __restrict op,
                                               const double* __restrict xl,
                                               const double* __restrict xr,
                                               const double* __restrict gamma,
                                               double* __restrict dl, double* __restrict dr,
                                               double* __restrict ratio) {
    for (std::size_t k = 0; k < B; ++k) {
        const double o0 = op[k], o1 = op[B + k], o2 = op[2 * B + k], o3 = op[3 * B + k];
        const double l0 = xl[k], l1 = xl[B + k], l2 = xl[2 * B + k], l3 = xl[3 * B + k];
        const double a0 = o0 * xr[k], a1 = o1 * xr[B + k], a2 = o2 * xr[2 * B + k],
                     a3 = o3 * xr[3 * B + k];
        dl[k] = a0;
        dl[B + k] = a1;
        dl[2 * B + k] = a2;
        dl[3 * B + k] = a3;
        dr[k] = o0 * l0;
        dr[B + k] = o1 * l1;
        dr[2 * B + k] = o2 * l2;
        dr[3 * B + k] = o3 * l3;
        const double z = a0 * l0 + a1 * l1 + a2 * l2 + a3 * l3;
        const double g = gamma[k];
        const double q = g / z;
        ratio[k] = g > 0.0 ? q : 0.0;
    }
}

// A tip child's terms: D . (P' U) with P' U from the tip's table.
QUORVANTA_ALWAYS_INLINE void tipTerms(const double* __restrict table,
                                      const int32_t* __restrict code, const double* __restrict d,
                                      const double* __restrict ratio, double* __restrict lane) {
    for (std::size_t k = 0; k < B; ++k) {
        const double* t = table + 4 * code[k];
        const double num = d[k] * t[0] + d[B + k] * t[1] + d[2 * B + k] * t[2] + d[3 * B + k] * t[3];
        lane[k] += ratio[k] * num;
    }
}

// An inner child's terms D . (P' U), and its O = P^T D raised like U (its factors cancel in
// every ratio, so none is counted); flags[k] as in product.
QUORVANTA_ALWAYS_INLINE void innerTerms(const double* __restrict m, const double* __restrict q,
                                        const double* __restrict uv, const double* __restrict d,
                                        const double* __restrict ratio, double* __restrict lane,
                                        double* __restrict ov, double* __restrict flags) {
    const double m0 = m[0], m1 = m[1], m2 = m[2], m3 = m[3], m4 = m[4], m5 = m[5], m6 = m[6],
                 m7 = m[7], m8 = m[8], m9 = m[9], m10 = m[10], m11 = m[11], m12 = m[12],
                 m13 = m[13], m14 = m[14], m15 = m[15];
    const double q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3], q4 = q[4], q5 = q[5], q6 = q[6],
                 q7 = q[7], q8 = q[8], q9 = q[9], q10 = q[10], q11 = q[11], q12 = q[12],
                 q13 = q[13], q14 = q[14], q15 = q[15];
    for (std::size_t k = 0; k < B; ++k) {
        const double u0 = uv[k], u1 = uv[B + k], u2 = uv[2 * B + k], u3 = uv[3 * B + k];
        const double d0 = d[k], d1 = d[B + k], d2 = d[2 * B + k], d3 = d[3 * B + k];
        const double y0 = m0 * u0 + m1 * u1 + m2 * u2 + m3 * u3;
        const double y1 = m4 * u0 + m5 * u1 + m6 * u2 + m7 * u3;
        const double y2 = m8 * u0 + m9 * u1 + m10 * u2 + m11 * u3;
        const double y3 = m12 * u0 + m13 * u1 + m14 * u2 + m15 * u3;
        const double num = d0 * y0 + d1 * y1 + d2 * y2 + d3 * y3;
        lane[k] += ratio[k] * num;
        const double o0 = q0 * d0 + q4 * d1 + q8 * d2 + q12 * d3;
        const double o1 = q1 * d0 + q5 * d1 + q9 * d2 + q13 * d3;
        const double o2 = q2 * d0 + q6 * d1 + q10 * d2 + q14 * d3;
        const double o3 = q3 * d0 + q7 * d1 + q11 * d2 + q15 * d3;
        const double mx = larger(larger(o0, o1), larger(o2, o3));
        const double f = isLow(mx) ? kFactor : 1.0;
        ov[k] = o0 * f;
        ov[B + k] = o1 * f;
        ov[2 * B + k] = o2 * f;
        ov[3 * B + k] = o3 * f;
        flags[k] = isStillLow(mx) ? 1.0 : 0.0;
    }
}

// The pre-order pass of one class: at every wide node p (parents first) the children's D and
// ratios, each child's terms into its lanes (a small child's outside sums instead), and a wide
// child's O.
template <bool Avx>
QUORVANTA_ALWAYS_INLINE void downPass(const BlockInput& in, std::size_t c) {
    for (std::size_t i = in.innerCount; i-- > 0;) {
        const int p = in.order[i];
        const int l = in.lefts[p], r = in.rights[p];
        const double* op = p == in.root ? in.rootO : in.o + std::size_t(p - in.taxa) * 4 * B;
        CALL(outsideOfChildren, op, xOf(in, l, c), xOf(in, r, c), in.gamma + c * B, in.dLeft,
             in.dRight, in.ratio);
        for (int side = 0; side < 2; ++side) {
            const int v = side == 0 ? l : r;
            const double* d = side == 0 ? in.dLeft : in.dRight;
            double* lane = in.lanes + std::size_t(v) * B;
            if (v < in.taxa) {
                CALL(tipTerms, in.tipY + (std::size_t(v) * in.classes + c) * 64,
                     in.codes + std::size_t(v) * B, d, in.ratio, lane);
                continue;
            }
            if (in.kind[v] == kSmall) {
                scatterSmall(in, v, c, d, in.ratio);
                continue;
            }
            double* ov = in.o + std::size_t(v - in.taxa) * 4 * B;
            CALL(innerTerms, matrixOf(in.derivatives, in, v, c), matrixOf(in.matrices, in, v, c),
                 uOf(in, v, c), d, in.ratio, lane, ov, in.flags);
            if (anySet(in.flags)) repair(ov, nullptr);
        }
    }
}

template <bool Avx>
QUORVANTA_ALWAYS_INLINE bool blockKernel(const BlockInput& in) {
    std::fill_n(in.counts, in.classes * B, 0.0);
    for (std::size_t c = 0; c < in.classes; ++c) upPass<Avx>(in, c);
    const bool impossible = classWeights(in);
    for (std::size_t c = 0; c < in.classes; ++c) downPass<Avx>(in, c);
    return impossible;
}

bool portableBlock(const BlockInput& in) { return blockKernel<false>(in); }

#ifdef QUORVANTA_AVX2_MIXTURE_GRADIENT
bool avx2Block(const BlockInput& in) { return blockKernel<true>(in); }
#endif

using BlockFunction = bool (*)(const BlockInput&);

std::atomic<bool> portableSelected{false};

bool haveAvx2() {
#ifdef QUORVANTA_AVX2_MIXTURE_GRADIENT
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
#else
    return false;
#endif
}

BlockFunction chosenBlock() {
#ifdef QUORVANTA_AVX2_MIXTURE_GRADIENT
    if (!portableSelected.load(std::memory_order_relaxed) && haveAvx2()) return avx2Block;
#endif
    return portableBlock;
}

// The sizes of the parts of the work area, in doubles.
struct WorkLayout {
    std::size_t x, u, o, rootO, gamma, sums, dLeft, dRight, ratio, flags, counts, total;
    WorkLayout(std::size_t nodes, std::size_t inner, std::size_t classes) {
        std::size_t at = 0;
        auto take = [&at](std::size_t n) {
            const std::size_t here = at;
            at += n;
            return here;
        };
        x = take(nodes * classes * 4 * B);
        u = take(inner * classes * 4 * B);
        o = take(inner * 4 * B);
        rootO = take(4 * B);
        gamma = take(classes * B);
        sums = take(classes * B);
        dLeft = take(4 * B);
        dRight = take(4 * B);
        ratio = take(B);
        flags = take(B);
        counts = take(classes * B);
        total = at;
    }
};

}  // namespace

bool MixtureAgeGradient::usePortableKernel(bool portable) {
    portableSelected.store(portable, std::memory_order_relaxed);
    return portable || haveAvx2();
}

MixtureAgeGradient::MixtureAgeGradient(const TimeTree* t, const Alignment* a, const double* cr,
                                       const SubstitutionModel* m, const SiteModel* sm)
    : tree(t), clockRate(cr), model(m), sites(sm) {
    classes = static_cast<std::size_t>(sites->categoryCount());
    std::fill_n(invariableOf, 16, 0.0);
    if (a == nullptr || a->getNumberOfTaxa() == 0) return;
    taxa = static_cast<int>(a->getNumberOfTaxa());
    const std::size_t nT = static_cast<std::size_t>(taxa);
    const SitePatterns data(*a);
    patterns = data.count();
    blocks = data.inBlocks(B, codes, weights, &commonStates);
    const std::size_t nodes = 2 * nT - 1;
    walkOrder.reserve(nodes);
    order.reserve(nodes);
    stack.reserve(nodes);
    seen.assign(nodes, 0);
    lefts.assign(nodes, -1);
    rights.assign(nodes, -1);
    spans.assign(nodes, 0.0);
    matrices.assign(nodes * classes * 16, 0.0);
    derivatives.assign(nodes * classes * 16, 0.0);
    tipX.assign(nT * classes * 64, 0.0);
    tipY.assign(nT * classes * 64, 0.0);
    const WorkLayout layout(nodes, nT - 1, classes);
    work.reset(new double[layout.total]());
    lanes.assign(nodes * B, 0.0);
    branchDerivative.assign(nodes, 0.0);

    padded = blocks * B;
    // The small nodes' room is allocated whole, touched only where nodes are small: 14 doubles
    // per own pattern, class and inner node. A quarter of the patterns would make that
    // gigabytes on a very wide alignment, so the room is held to kSmallRoomBytes and the own
    // patterns a small node may have follow from it (the nodes near the tips, which have few,
    // stay small).
    constexpr std::size_t kSmallRoomBytes = std::size_t(1) << 28;
    const std::size_t perOwnPattern = 14 * sizeof(double) * classes * (nT - 1);
    limit = perOwnPattern == 0 ? 0 : std::min(patterns / 4, kSmallRoomBytes / perOwnPattern);
    shapes.reserve(taxa, padded, B, limit);
    const std::size_t ownRoom = (nT - 1) * classes * limit + 1;
    ownU.reset(new double[4 * ownRoom]);
    ownCounts.reset(new double[ownRoom]);
    ownSteps.reset(new double[ownRoom]);
    ownX.reset(new double[4 * ownRoom]);
    ownD.reset(new double[4 * ownRoom]);
    tipD.assign(nT * classes * 64, 0.0);
}

MixtureAgeGradient::~MixtureAgeGradient() = default;

bool MixtureAgeGradient::walk() {
    if (taxa == 0 || tree == nullptr || tree->numberOfTips() != taxa) return false;
    if (static_cast<std::size_t>(sites->categoryCount()) != classes) return false;
    if (!tree->checkedPostOrder(walkOrder, stack, seen)) return false;
    order.clear();
    for (int v : walkOrder) {
        if (v < taxa) continue;
        order.push_back(v);
        lefts[v] = tree->left(v);
        rights[v] = tree->right(v);
    }
    return true;
}

void MixtureAgeGradient::branchTables(double rate) {
    const int nodes = 2 * taxa - 1;
    const int root = tree->root();
    const double* lambda = model->eigenvalues();
    const double* vec = model->eigenvectors();
    const double* inv = model->inverseEigenvectors();
    const double* classRates = sites->rates();
    for (int v = 0; v < nodes; ++v) {
        spans[v] = v == root ? 0.0 : tree->age(tree->parent(v)) - tree->age(v);
        if (v == root) continue;
        const double b = spans[v] * rate;
        for (std::size_t c = 0; c < classes; ++c) {
            const double r = classRates[c];
            const double t = b * r;
            double* p = matrices.data() + (std::size_t(v) * classes + c) * 16;
            double* d = derivatives.data() + (std::size_t(v) * classes + c) * 16;
            model->transitionProbabilities(t, p);
            // dP/db = r V diag(lambda e^(lambda t)) V^-1; the last eigenvalue is exactly 0.
            double s[3];
            for (int k = 0; k < 3; ++k) s[k] = r * (lambda[k] * std::exp(lambda[k] * t));
            for (int j = 0; j < 4; ++j) {
                for (int i = 0; i < 4; ++i) {
                    double sum = 0.0;
                    for (int k = 0; k < 3; ++k) sum += vec[4 * j + k] * s[k] * inv[4 * k + i];
                    d[4 * j + i] = sum;
                }
            }
            if (v >= taxa) continue;
            // A tip's X and P' U of each kind of character: the sums of the columns it admits.
            double* tx = tipX.data() + (std::size_t(v) * classes + c) * 64;
            double* ty = tipY.data() + (std::size_t(v) * classes + c) * 64;
            for (int code = 0; code < 16; ++code) {
                for (int j = 0; j < 4; ++j) {
                    double sx = 0.0, sy = 0.0;
                    for (int i = 0; i < 4; ++i) {
                        if ((code >> i) & 1) {
                            sx += p[4 * j + i];
                            sy += d[4 * j + i];
                        }
                    }
                    tx[4 * code + j] = sx;
                    ty[4 * code + j] = sy;
                }
            }
        }
    }
    const double* pi = model->frequencies();
    const double invariant = sites->invariableWeight();
    for (int set = 0; set < 16; ++set) {
        double sum = 0.0;
        for (int j = 0; j < 4; ++j) {
            if ((set >> j) & 1) sum += pi[j];
        }
        invariableOf[set] = invariant > 0.0 ? invariant * sum : 0.0;
    }
}

void MixtureAgeGradient::smallUp() {
    for (std::size_t c = 0; c < classes; ++c) {
        for (int v : shapes.smallOrder()) {
            const int l = lefts[v], r = rights[v];
            const double* xL = childX(l, c);
            const double* xR = childX(r, c);
            const double* cL = l < taxa ? nullptr : ownCounts.get() + own(l, c);
            const double* cR = r < taxa ? nullptr : ownCounts.get() + own(r, c);
            const double* m = matrices.data() + (std::size_t(v) * classes + c) * 16;
            const uint32_t* pair = shapes.pairs(v);
            const std::size_t first = own(v, c), n = shapes.ownCount(v);
            double* u = ownU.get() + 4 * first;
            double* x = ownX.get() + 4 * first;
            double* counts = ownCounts.get() + first;
            double* steps = ownSteps.get() + first;
            for (std::size_t i = 0; i < n; ++i) {
                const uint32_t a = pair[2 * i], b = pair[2 * i + 1];
                const double* xl = xL + 4 * std::size_t(a);
                const double* xr = xR + 4 * std::size_t(b);
                double w[4];
                for (int j = 0; j < 4; ++j) w[j] = xl[j] * xr[j];
                double mx = larger(larger(w[0], w[1]), larger(w[2], w[3]));
                double step = 0.0;
                while (isLow(mx)) {
                    for (int j = 0; j < 4; ++j) w[j] *= kFactor;
                    mx *= kFactor;
                    step += 1.0;
                }
                for (int j = 0; j < 4; ++j) {
                    u[4 * i + j] = w[j];
                    x[4 * i + j] = m[4 * j] * w[0] + m[4 * j + 1] * w[1] + m[4 * j + 2] * w[2] +
                                   m[4 * j + 3] * w[3];
                }
                steps[i] = step;
                counts[i] = (cL != nullptr ? cL[a] : 0.0) + (cR != nullptr ? cR[b] : 0.0) + step;
            }
            std::fill_n(ownD.get() + 4 * first, 4 * n, 0.0);
            for (int child : {l, r}) {
                if (child < taxa)
                    std::fill_n(tipD.data() + (std::size_t(child) * classes + c) * 64, 64, 0.0);
            }
        }
    }
}

void MixtureAgeGradient::smallDown() {
    // Parents before children. Each own pattern's outside sum D stands for all the alignment's
    // patterns it has, each times its ratio w gamma_c / z; the terms and the children's sums are
    // linear in it.
    const std::vector<int>& small = shapes.smallOrder();
    for (std::size_t c = 0; c < classes; ++c) {
        for (std::size_t at = small.size(); at-- > 0;) {
            const int v = small[at];
            const int l = lefts[v], r = rights[v];
            const double* xL = childX(l, c);
            const double* xR = childX(r, c);
            double* dL = childD(l, c);
            double* dR = childD(r, c);
            const double* m = matrices.data() + (std::size_t(v) * classes + c) * 16;
            const double* md = derivatives.data() + (std::size_t(v) * classes + c) * 16;
            const uint32_t* pair = shapes.pairs(v);
            const std::size_t first = own(v, c), n = shapes.ownCount(v);
            const double* u = ownU.get() + 4 * first;
            const double* d = ownD.get() + 4 * first;
            const double* steps = ownSteps.get() + first;
            double term = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                const double* ui = u + 4 * i;
                const double* di = d + 4 * i;
                double y[4], o[4];
                for (int j = 0; j < 4; ++j) {
                    y[j] = md[4 * j] * ui[0] + md[4 * j + 1] * ui[1] + md[4 * j + 2] * ui[2] +
                           md[4 * j + 3] * ui[3];
                    o[j] = m[j] * di[0] + m[4 + j] * di[1] + m[8 + j] * di[2] + m[12 + j] * di[3];
                }
                term += di[0] * y[0] + di[1] * y[1] + di[2] * y[2] + di[3] * y[3];
                if (steps[i] != 0.0) {
                    for (int j = 0; j < 4; ++j) o[j] = std::ldexp(o[j], 256 * int(steps[i]));
                }
                const uint32_t a = pair[2 * i], b = pair[2 * i + 1];
                const double* xl = xL + 4 * std::size_t(a);
                const double* xr = xR + 4 * std::size_t(b);
                double* dl = dL + 4 * std::size_t(a);
                double* dr = dR + 4 * std::size_t(b);
                for (int j = 0; j < 4; ++j) {
                    dl[j] += o[j] * xr[j];
                    dr[j] += o[j] * xl[j];
                }
            }
            branchDerivative[v] += term;
            for (int child : {l, r}) {
                if (child >= taxa) continue;
                const double* dt = tipD.data() + (std::size_t(child) * classes + c) * 64;
                const double* yt = tipY.data() + (std::size_t(child) * classes + c) * 64;
                double tipTerm = 0.0;
                for (int k = 0; k < 64; k += 4) {
                    tipTerm += dt[k] * yt[k] + dt[k + 1] * yt[k + 1] + dt[k + 2] * yt[k + 2] +
                               dt[k + 3] * yt[k + 3];
                }
                branchDerivative[child] += tipTerm;
            }
        }
    }
}

bool MixtureAgeGradient::gradient(std::vector<double>& ageGradient) {
    if (!walk()) return false;
    const double rate = clockRate != nullptr ? *clockRate : 1.0;
    const int nodes = 2 * taxa - 1;
    const int root = tree->root();
    branchTables(rate);
    std::fill(lanes.begin(), lanes.end(), 0.0);
    std::fill(branchDerivative.begin(), branchDerivative.end(), 0.0);

    bool impossible = false;
    if (!order.empty() && patterns > 0) {
        shapes.update(order, lefts, rights, root, codes.data());
        smallUp();
        const std::size_t nT = static_cast<std::size_t>(taxa);
        const WorkLayout layout(std::size_t(nodes), nT - 1, classes);
        double* w = work.get();
        const double* pi = model->frequencies();
        for (std::size_t j = 0; j < 4; ++j) std::fill_n(w + layout.rootO + j * B, B, pi[j]);
        BlockInput in;
        in.taxa = taxa;
        in.root = root;
        in.classes = classes;
        in.order = shapes.wideOrder().data();
        in.innerCount = shapes.wideOrder().size();
        in.kind = shapes.kinds();
        in.mapStride = shapes.mapStride();
        in.ownStride = limit;
        in.ownX = ownX.get();
        in.ownCounts = ownCounts.get();
        in.ownD = ownD.get();
        in.lefts = lefts.data();
        in.rights = rights.data();
        in.matrices = matrices.data();
        in.derivatives = derivatives.data();
        in.tipX = tipX.data();
        in.tipY = tipY.data();
        in.invariableOf = invariableOf;
        in.frequencies = pi;
        in.classWeights = sites->weights();
        in.x = w + layout.x;
        in.u = w + layout.u;
        in.o = w + layout.o;
        in.rootO = w + layout.rootO;
        in.gamma = w + layout.gamma;
        in.sums = w + layout.sums;
        in.dLeft = w + layout.dLeft;
        in.dRight = w + layout.dRight;
        in.ratio = w + layout.ratio;
        in.counts = w + layout.counts;
        in.flags = w + layout.flags;
        in.lanes = lanes.data();
        const BlockFunction block = chosenBlock();
        for (std::size_t k = 0; k < blocks; ++k) {
            in.codes = codes.data() + k * nT * B;
            in.weights = weights.data() + k * B;
            in.common = commonStates.data() + k * B;
            in.maps = shapes.maps() + k * B;
            impossible |= block(in);
        }
        smallDown();
    }

    // dlnL/db_v from the lanes (added in a fixed order), then the ages and the clock rate.
    bool finite = !impossible;
    double byRate = 0.0;
    for (int v = 0; v < nodes; ++v) {
        if (v == root) {
            branchDerivative[v] = 0.0;
            continue;
        }
        // The small nodes and the children of small nodes have theirs from smallDown.
        const bool wide = shapes.kind(v) != kSmall && shapes.kind(tree->parent(v)) != kSmall;
        if (wide) {
            const double* lane = lanes.data() + std::size_t(v) * B;
            double total = 0.0;
            for (std::size_t k = 0; k < B; ++k) total += lane[k];
            branchDerivative[v] = total;
        }
        const double total = branchDerivative[v];
        finite = finite && std::isfinite(total);
        byRate += spans[v] * total;
    }
    BranchDerivatives::toAges(branchDerivative, lefts, rights, taxa, root, rate, finite,
                              ageGradient);
    rateDerivative = finite ? byRate : std::numeric_limits<double>::quiet_NaN();
    return true;
}
