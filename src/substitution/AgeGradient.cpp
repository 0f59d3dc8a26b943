#include "substitution/AgeGradient.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "data/Alignment.h"
#include "data/SitePatterns.h"
#include "substitution/BranchDerivatives.h"
#include "tree/TimeTree.h"

namespace {

constexpr std::size_t B = AgeGradient::kBlock;

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUORVANTA_AVX2_GRADIENT 1
#endif

#if defined(__GNUC__)
#define QUORVANTA_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define QUORVANTA_ALWAYS_INLINE inline
#endif

// How the block kernel treats a node: a tip (its indicators from the codes), a wide inner node
// (computed per pattern of the alignment) or a small one (computed once per pattern of its own
// subtree, before the blocks, and read through its map).
constexpr int kTip = SmallSubtrees::kTip, kWide = SmallSubtrees::kWide,
              kSmall = SmallSubtrees::kSmall;

// The rescaling of the block kernel's value type: a pattern's vector whose largest entry falls
// below `below` is multiplied by `factor` (as often as it takes). In single precision the
// kernel also watches whether some value it depends on fell below `lost`, where a float would
// keep too few digits (or none: a product that is 0 although its double is not); the call is
// then done again in double precision.
template <typename T>
struct Scaling;
template <>
struct Scaling<double> {
    static constexpr double below = 0x1p-256, factor = 0x1p256;
    static constexpr bool watched = false;
    static constexpr double lost = 0.0;
};
template <>
struct Scaling<float> {
    static constexpr float below = 0x1p-32f, factor = 0x1p32f;
    static constexpr bool watched = true;
    static constexpr float lost = 0x1p-120f;
};

// The factor by which a pattern is raised when `low` holds, else 1, formed from the bits of 1.0
// with the factor's exponent added under a mask: a select that the compiler keeps free of
// branches, so that the loops around it are vectorised (it would not move a multiplication out
// of a branch).
QUORVANTA_ALWAYS_INLINE float raiseIf(bool low, float) {
    static_assert(Scaling<float>::factor == 0x1p32f, "the exponent below is the factor's");
    const uint32_t bits = 0x3f800000u + ((0u - uint32_t(low)) & (32u << 23));
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
QUORVANTA_ALWAYS_INLINE double raiseIf(bool low, double) {
    static_assert(Scaling<double>::factor == 0x1p256, "the exponent below is the factor's");
    const uint64_t bits = 0x3ff0000000000000u + ((0u - uint64_t(low)) & (uint64_t{256} << 52));
    double f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// What one block needs, all pointers at the block's own data. The values are of type T; the
// per-pattern terms are added into double lanes, and into the small nodes' double sums.
template <typename T>
struct BlockInput {
    int taxa;
    int root;
    const int* order;  // wide inner nodes, children first
    std::size_t innerCount;
    const int* lefts;
    const int* rights;
    const uint8_t* kind;   // per node
    const T* decay;        // e per node
    const T* spread;       // c per node
    const int32_t* codes;  // kBlock per tip
    const T* weights;
    const T* ones;  // 4 kBlock ones
    T* q;           // 4 kBlock per node
    T* s;           // kBlock per node
    T* inner;       // 4 kBlock per inner node
    double* lanes;  // kBlock per node
    bool avx2;      // whether the small children's values are moved by the AVX2 copies
    // Small nodes, per inner node: the map from the alignment's patterns to the node's own
    // (at this block), and per own pattern Q (4) and the sum of the outside terms (4).
    const uint32_t* maps;
    std::size_t mapStride;
    const T* ownQ;
    double* ownD;
    std::size_t ownStride;
};

// The largest of a pattern's four entries (stored state by state).
template <typename T>
QUORVANTA_ALWAYS_INLINE T largest(const T* x, std::size_t k) {
    return std::max(std::max(x[k], x[B + k]), std::max(x[2 * B + k], x[3 * B + k]));
}

// Multiplies by the factor (as often as it takes) every pattern's four entries whose largest is
// below the threshold but not zero. The loops that write the entries test them in vector lanes
// and call this only when some pattern of the block needs it; it runs over the whole block with
// the same operations in every lane (a factor of 1 where none is needed), so that it too is
// vectorised. In single precision those loops have raised every low pattern once already, so a
// largest entry below lost * factor here was below `lost` there: returns whether there was one
// (never, in double).
template <typename T>
int repair(T* __restrict x) {
    int lost = 0, again = 1;
    for (bool first = true; again; first = false) {
        again = 0;
        for (std::size_t k = 0; k < B; ++k) {
            const T m = largest(x, k);
            if (Scaling<T>::watched && first) {
                lost |= m < Scaling<T>::lost * Scaling<T>::factor;
            }
            const bool raise = (m > T(0)) & (m < Scaling<T>::below);
            const T f = raiseIf(raise, T());
            for (std::size_t j = 0; j < 4; ++j) x[j * B + k] *= f;
            again |= raise & (m * Scaling<T>::factor < Scaling<T>::below);
        }
    }
    return lost;
}

// The post-order step at a parent for its children l and r: per child Q = P(b) U and S = the
// sum of U's entries (which is also Q's: P keeps sums), from the codes of a tip or the partial
// likelihoods u of a wide node (a small child's are already in place, gathered), and the
// parent's partial likelihoods Q_l o Q_r. Returns whether some pattern needs rescaling.
template <typename T, int KindL, int KindR>
QUORVANTA_ALWAYS_INLINE int upSteps(const int32_t* __restrict codeL, const T* __restrict uL,
                                    const int32_t* __restrict codeR, const T* __restrict uR, T eL,
                                    T cL, T eR, T cR, T* __restrict qL, T* __restrict qR,
                                    T* __restrict sL, T* __restrict sR, T* __restrict up) {
    int low = 0;
    for (std::size_t k = 0; k < B; ++k) {
        T xl[4], xr[4], a[4], b[4];
        for (int j = 0; j < 4; ++j) {
            xl[j] = KindL == kTip ? T((codeL[k] >> j) & 1) : KindL == kWide ? uL[j * B + k] : T(0);
            xr[j] = KindR == kTip ? T((codeR[k] >> j) & 1) : KindR == kWide ? uR[j * B + k] : T(0);
        }
        if (KindL == kSmall) {
            for (int j = 0; j < 4; ++j) a[j] = qL[j * B + k];
        } else {
            const T sum = (xl[0] + xl[1]) + (xl[2] + xl[3]);
            sL[k] = sum;
            const T cs = cL * sum;
            for (int j = 0; j < 4; ++j) qL[j * B + k] = a[j] = cs + eL * xl[j];
        }
        if (KindR == kSmall) {
            for (int j = 0; j < 4; ++j) b[j] = qR[j * B + k];
        } else {
            const T sum = (xr[0] + xr[1]) + (xr[2] + xr[3]);
            sR[k] = sum;
            const T cs = cR * sum;
            for (int j = 0; j < 4; ++j) qR[j * B + k] = b[j] = cs + eR * xr[j];
        }
        T x[4];
        for (int j = 0; j < 4; ++j) x[j] = a[j] * b[j];
        const T m = std::max(std::max(x[0], x[1]), std::max(x[2], x[3]));
        if constexpr (Scaling<T>::watched) {
            // Raised once here, in every lane alike; repair() is left the rare second raise
            // (and the test for lost digits).
            const T f = raiseIf(m < Scaling<T>::below, T());
            for (int j = 0; j < 4; ++j) up[j * B + k] = x[j] * f;
            low |= m < Scaling<T>::below / Scaling<T>::factor;
        } else {
            for (int j = 0; j < 4; ++j) up[j * B + k] = x[j];
            low |= m < Scaling<T>::below;
        }
    }
    return low;
}

// A small child's Q at the block's patterns, read through its map (its S is not needed: the
// terms of a small node and its children are smallDown's). The AVX2 copies below move the same
// values with vector loads and shuffles.
void gatherAvx2(const BlockInput<float>& in, int c);
void scatterAvx2(const BlockInput<float>& in, int c);

template <typename T>
QUORVANTA_ALWAYS_INLINE void gather(const BlockInput<T>& in, int c) {
#ifdef QUORVANTA_AVX2_GRADIENT
    if constexpr (std::is_same<T, float>::value) {
        if (in.avx2) return gatherAvx2(in, c);
    }
#endif
    const std::size_t slot = std::size_t(c - in.taxa);
    const uint32_t* map = in.maps + slot * in.mapStride;
    const T* ownQ = in.ownQ + slot * 4 * in.ownStride;
    T* q = in.q + std::size_t(c) * 4 * B;
    for (std::size_t k = 0; k < B; ++k) {
        const std::size_t id = map[k];
        for (std::size_t j = 0; j < 4; ++j) q[j * B + k] = ownQ[4 * id + j];
    }
}

template <typename T, int KindL, int KindR>
QUORVANTA_ALWAYS_INLINE int branchUp(const BlockInput<T>& in, int p, int l, int r) {
    if (KindL == kSmall) gather(in, l);
    if (KindR == kSmall) gather(in, r);
    T* up = in.inner + std::size_t(p - in.taxa) * 4 * B;
    const int low = upSteps<T, KindL, KindR>(
        in.codes + std::size_t(KindL == kTip ? l : 0) * B,
        in.inner + std::size_t(KindL == kTip ? 0 : l - in.taxa) * 4 * B,
        in.codes + std::size_t(KindR == kTip ? r : 0) * B,
        in.inner + std::size_t(KindR == kTip ? 0 : r - in.taxa) * 4 * B, in.decay[l], in.spread[l],
        in.decay[r], in.spread[r], in.q + std::size_t(l) * 4 * B, in.q + std::size_t(r) * 4 * B,
        in.s + std::size_t(l) * B, in.s + std::size_t(r) * B, up);
    return low ? repair(up) : 0;
}

// The pre-order step at a parent (outside vector x) for its children l and r. A tip's or a
// wide child's term is added to its lanes, and a wide child's outside vector written over its
// partial likelihoods (which nothing reads afterwards); a small child gets its outside vector
// D divided by the pattern's likelihood and multiplied by its weight, to be added into its own
// patterns (every later ratio is linear in it). Every pointer is a separate array (restrict),
// so that the loop is vectorised without run-time checks. Returns (in single precision) whether
// some pattern's likelihood is below the type's `lost`.
template <typename T, int KindL, int KindR>
QUORVANTA_ALWAYS_INLINE int downSteps(const T* __restrict x, const T* __restrict ql,
                                      const T* __restrict qr, const T* __restrict sl,
                                      const T* __restrict sr, const int32_t* __restrict cl,
                                      const int32_t* __restrict cr, const T* __restrict weights,
                                      T el, T cl2, T er, T cr2, T* __restrict ul, T* __restrict ur,
                                      double* __restrict al, double* __restrict ar, int& lowL,
                                      int& lowR) {
    int ll = 0, lr = 0, lost = 0;
    for (std::size_t k = 0; k < B; ++k) {
        T dl[4], dr[4], xl[4], xr[4];
        for (int j = 0; j < 4; ++j) {
            dl[j] = x[j * B + k] * qr[j * B + k];
            dr[j] = x[j * B + k] * ql[j * B + k];
            xl[j] = KindL == kTip ? T((cl[k] >> j) & 1) : KindL == kWide ? ul[j * B + k] : T(0);
            xr[j] = KindR == kTip ? T((cr[k] >> j) & 1) : KindR == kWide ? ur[j * B + k] : T(0);
        }
        const T den = ((dr[0] * qr[k]) + (dr[1] * qr[B + k])) +
                      ((dr[2] * qr[2 * B + k]) + (dr[3] * qr[3 * B + k]));
        if (Scaling<T>::watched) lost |= den < Scaling<T>::lost;
        const T w = weights[k] / den;
        if (KindL == kSmall) {
            for (int j = 0; j < 4; ++j) ul[j * B + k] = dl[j] * w;
        } else {
            const T sdl = (dl[0] + dl[1]) + (dl[2] + dl[3]);
            const T dul = ((dl[0] * xl[0]) + (dl[1] * xl[1])) + ((dl[2] * xl[2]) + (dl[3] * xl[3]));
            al[k] += double((sl[k] * sdl - T(4) * dul) * w);
            if (KindL == kWide) {
                const T cs = cl2 * sdl;
                if constexpr (Scaling<T>::watched) {
                    // Raised once here: the factor, a power of two, scales both terms.
                    const T f = raiseIf(sdl < Scaling<T>::below, T());
                    const T csf = cs * f, ef = el * f;
                    for (int j = 0; j < 4; ++j) ul[j * B + k] = csf + ef * dl[j];
                    ll |= sdl < Scaling<T>::below / Scaling<T>::factor;
                } else {
                    for (int j = 0; j < 4; ++j) ul[j * B + k] = cs + el * dl[j];
                    ll |= sdl < Scaling<T>::below;  // the sum of O is D's: P keeps sums
                }
            }
        }
        if (KindR == kSmall) {
            for (int j = 0; j < 4; ++j) ur[j * B + k] = dr[j] * w;
        } else {
            const T sdr = (dr[0] + dr[1]) + (dr[2] + dr[3]);
            const T dur = ((dr[0] * xr[0]) + (dr[1] * xr[1])) + ((dr[2] * xr[2]) + (dr[3] * xr[3]));
            ar[k] += double((sr[k] * sdr - T(4) * dur) * w);
            if (KindR == kWide) {
                const T cs = cr2 * sdr;
                if constexpr (Scaling<T>::watched) {
                    // Raised once here: the factor, a power of two, scales both terms.
                    const T f = raiseIf(sdr < Scaling<T>::below, T());
                    const T csf = cs * f, ef = er * f;
                    for (int j = 0; j < 4; ++j) ur[j * B + k] = csf + ef * dr[j];
                    lr |= sdr < Scaling<T>::below / Scaling<T>::factor;
                } else {
                    for (int j = 0; j < 4; ++j) ur[j * B + k] = cs + er * dr[j];
                    lr |= sdr < Scaling<T>::below;
                }
            }
        }
    }
    lowL = ll;
    lowR = lr;
    return lost;
}

// Adds a small child's weighted outside vectors of the block into its own patterns, in the
// order of the patterns.
template <typename T>
QUORVANTA_ALWAYS_INLINE void scatter(const BlockInput<T>& in, int c) {
#ifdef QUORVANTA_AVX2_GRADIENT
    if constexpr (std::is_same<T, float>::value) {
        if (in.avx2) return scatterAvx2(in, c);
    }
#endif
    const std::size_t slot = std::size_t(c - in.taxa);
    const uint32_t* map = in.maps + slot * in.mapStride;
    double* ownD = in.ownD + slot * 4 * in.ownStride;
    const T* d = in.inner + slot * 4 * B;
    for (std::size_t k = 0; k < B; ++k) {
        double* to = ownD + 4 * std::size_t(map[k]);
        for (std::size_t j = 0; j < 4; ++j) to[j] += double(d[j * B + k]);
    }
}

template <typename T, int KindL, int KindR>
QUORVANTA_ALWAYS_INLINE int branchDown(const BlockInput<T>& in, const T* x, int l, int r) {
    T* ul = in.inner + std::size_t(KindL == kTip ? 0 : l - in.taxa) * 4 * B;
    T* ur = in.inner + std::size_t(KindR == kTip ? 0 : r - in.taxa) * 4 * B;
    int lowL = 0, lowR = 0;
    int lost = downSteps<T, KindL, KindR>(
        x, in.q + std::size_t(l) * 4 * B, in.q + std::size_t(r) * 4 * B, in.s + std::size_t(l) * B,
        in.s + std::size_t(r) * B, in.codes + std::size_t(KindL == kTip ? l : 0) * B,
        in.codes + std::size_t(KindR == kTip ? r : 0) * B, in.weights, in.decay[l], in.spread[l],
        in.decay[r], in.spread[r], ul, ur, in.lanes + std::size_t(l) * B,
        in.lanes + std::size_t(r) * B, lowL, lowR);
    if (lowL) lost |= repair(ul);
    if (lowR) lost |= repair(ur);
    if (KindL == kSmall) scatter(in, l);
    if (KindR == kSmall) scatter(in, r);
    return lost;
}

template <bool Up, typename T, int KindL>
QUORVANTA_ALWAYS_INLINE int stepWithLeft(const BlockInput<T>& in, const T* x, int p, int l, int r) {
    switch (in.kind[r]) {
        case kTip:
            return Up ? branchUp<T, KindL, kTip>(in, p, l, r)
                      : branchDown<T, KindL, kTip>(in, x, l, r);
        case kWide:
            return Up ? branchUp<T, KindL, kWide>(in, p, l, r)
                      : branchDown<T, KindL, kWide>(in, x, l, r);
        default:
            return Up ? branchUp<T, KindL, kSmall>(in, p, l, r)
                      : branchDown<T, KindL, kSmall>(in, x, l, r);
    }
}

template <bool Up, typename T>
QUORVANTA_ALWAYS_INLINE int step(const BlockInput<T>& in, const T* x, int p) {
    const int l = in.lefts[p], r = in.rights[p];
    switch (in.kind[l]) {
        case kTip:
            return stepWithLeft<Up, T, kTip>(in, x, p, l, r);
        case kWide:
            return stepWithLeft<Up, T, kWide>(in, x, p, l, r);
        default:
            return stepWithLeft<Up, T, kSmall>(in, x, p, l, r);
    }
}

// Both passes over one block, for the wide nodes; returns (in single precision) whether some
// value fell below the type's `lost`. Compiled for both value types, each twice: for the
// baseline processor and for AVX2.
template <typename T>
QUORVANTA_ALWAYS_INLINE int computeBlock(const BlockInput<T>& in) {
    int lost = 0;
    for (std::size_t i = 0; i < in.innerCount; ++i)
        lost |= step<true>(in, static_cast<const T*>(nullptr), in.order[i]);
    for (std::size_t i = in.innerCount; i-- > 0;) {
        const int p = in.order[i];
        const T* x = p == in.root ? in.ones : in.inner + std::size_t(p - in.taxa) * 4 * B;
        lost |= step<false>(in, x, p);
    }
    return lost;
}

int portableBlock(const BlockInput<double>& in) { return computeBlock(in); }
int portableBlock(const BlockInput<float>& in) { return computeBlock(in); }

#ifdef QUORVANTA_AVX2_GRADIENT
// Eight patterns at a time: each one's four values of Q (stored as floats) as a row; four rows
// in each half of a register are turned into columns by the usual 4 x 4 transposition.
__attribute__((target("avx2"))) void gatherAvx2(const BlockInput<float>& in, int c) {
    const std::size_t slot = std::size_t(c - in.taxa);
    const uint32_t* map = in.maps + slot * in.mapStride;
    const float* ownQ = in.ownQ + slot * 4 * in.ownStride;
    float* q = in.q + std::size_t(c) * 4 * B;
    for (std::size_t k = 0; k < B; k += 8) {
        __m128 row[8];
        for (int i = 0; i < 8; ++i) {
            row[i] = _mm_loadu_ps(ownQ + 4 * std::size_t(map[k + i]));
        }
        const __m256 a = _mm256_set_m128(row[4], row[0]), b = _mm256_set_m128(row[5], row[1]);
        const __m256 e = _mm256_set_m128(row[6], row[2]), d = _mm256_set_m128(row[7], row[3]);
        const __m256 t0 = _mm256_unpacklo_ps(a, b), t1 = _mm256_unpackhi_ps(a, b);
        const __m256 t2 = _mm256_unpacklo_ps(e, d), t3 = _mm256_unpackhi_ps(e, d);
        _mm256_storeu_ps(q + k, _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0)));
        _mm256_storeu_ps(q + B + k, _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2)));
        _mm256_storeu_ps(q + 2 * B + k, _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0)));
        _mm256_storeu_ps(q + 3 * B + k, _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2)));
    }
}

// The reverse transposition, and each pattern's row, converted to double, added to its own
// pattern's sums, pattern after pattern: the additions of the plain loop, in its order.
__attribute__((target("avx2"))) void scatterAvx2(const BlockInput<float>& in, int c) {
    const std::size_t slot = std::size_t(c - in.taxa);
    const uint32_t* map = in.maps + slot * in.mapStride;
    double* ownD = in.ownD + slot * 4 * in.ownStride;
    const float* d = in.inner + slot * 4 * B;
    for (std::size_t k = 0; k < B; k += 8) {
        const __m256 c0 = _mm256_loadu_ps(d + k), c1 = _mm256_loadu_ps(d + B + k);
        const __m256 c2 = _mm256_loadu_ps(d + 2 * B + k), c3 = _mm256_loadu_ps(d + 3 * B + k);
        const __m256 t0 = _mm256_unpacklo_ps(c0, c1), t1 = _mm256_unpackhi_ps(c0, c1);
        const __m256 t2 = _mm256_unpacklo_ps(c2, c3), t3 = _mm256_unpackhi_ps(c2, c3);
        const __m256 pairs[4] = {_mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0)),
                                 _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2)),
                                 _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0)),
                                 _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2))};
        for (int i = 0; i < 8; ++i) {
            const __m128 row =
                i < 4 ? _mm256_castps256_ps128(pairs[i]) : _mm256_extractf128_ps(pairs[i - 4], 1);
            double* to = ownD + 4 * std::size_t(map[k + i]);
            _mm256_storeu_pd(to, _mm256_add_pd(_mm256_loadu_pd(to), _mm256_cvtps_pd(row)));
        }
    }
}

__attribute__((target("avx2"))) int avx2Block(const BlockInput<double>& in) {
    return computeBlock(in);
}
__attribute__((target("avx2"))) int avx2Block(const BlockInput<float>& in) {
    return computeBlock(in);
}
#endif

template <typename T>
using BlockFunction = int (*)(const BlockInput<T>&);

bool haveAvx2() {
#ifdef QUORVANTA_AVX2_GRADIENT
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
#else
    return false;
#endif
}

// Set by AgeGradient::usePortableKernel (tests); read at every call.
std::atomic<bool> portableChosen{false};

template <typename T>
BlockFunction<T> chosenBlock() {
#ifdef QUORVANTA_AVX2_GRADIENT
    if (haveAvx2() && !portableChosen.load(std::memory_order_relaxed)) {
        return static_cast<BlockFunction<T>>(avx2Block);
    }
#endif
    return static_cast<BlockFunction<T>>(portableBlock);
}

// The small nodes' steps, own pattern by own pattern (the children's values through the pairs
// of own patterns), in double with the children's Q read as stored (T). A portable copy and,
// where the processor has AVX2, one that holds a pattern's four entries in one register: the
// same operations in the same order, so the same bits.
template <typename T>
struct OwnUp {
    const T* qL;  // the children's Q, 4 per own pattern (a tip's: per code)
    const T* qR;
    const uint32_t* pair;
    std::size_t count;
    double e, c;
    double* u;  // U (4), rescaled by the power of two f, S, and the outside sums D (4) cleared
    double* f;
    T* q;
    double* s;
    double* d;
};

template <typename T>
void ownUp(const OwnUp<T>& in) {
    for (std::size_t i = 0; i < in.count; ++i) {
        const T* a = in.qL + 4 * std::size_t(in.pair[2 * i]);
        const T* b = in.qR + 4 * std::size_t(in.pair[2 * i + 1]);
        double x[4];
        for (int j = 0; j < 4; ++j) x[j] = double(a[j]) * double(b[j]);
        double m = std::max(std::max(x[0], x[1]), std::max(x[2], x[3]));
        double scale = 1.0;
        while (m > 0.0 && m < double(Scaling<T>::below)) {
            for (int j = 0; j < 4; ++j) x[j] *= double(Scaling<T>::factor);
            m *= double(Scaling<T>::factor);
            scale *= double(Scaling<T>::factor);
        }
        const double sum = (x[0] + x[1]) + (x[2] + x[3]);
        const double cs = in.c * sum;
        for (int j = 0; j < 4; ++j) {
            in.u[4 * i + j] = x[j];
            in.q[4 * i + j] = T(cs + in.e * x[j]);
            in.d[4 * i + j] = 0.0;
        }
        in.f[i] = scale;
        in.s[i] = sum;
    }
}

template <typename T>
struct OwnDown {
    const T* qL;
    const T* qR;
    const uint32_t* pair;
    std::size_t count;
    double e, c;
    const double* u;
    const double* f;
    const double* s;
    const double* d;
    double* dL;  // the children's outside sums, added into
    double* dR;
};

// Returns the sum of the node's terms S(U) S(D) - 4 D . U over its own patterns.
template <typename T>
double ownDown(const OwnDown<T>& in) {
    double term = 0.0;
    for (std::size_t i = 0; i < in.count; ++i) {
        const double* x = in.d + 4 * i;
        const double* u = in.u + 4 * i;
        const double sd = (x[0] + x[1]) + (x[2] + x[3]);
        const double du = ((x[0] * u[0]) + (x[1] * u[1])) + ((x[2] * u[2]) + (x[3] * u[3]));
        term += in.s[i] * sd - 4.0 * du;
        // The children's outside vectors: O = P(b) D, times the scale of U (their ratios are
        // taken against the unscaled product of their Q's).
        const double cs = in.c * sd;
        const std::size_t a = in.pair[2 * i], b = in.pair[2 * i + 1];
        for (int j = 0; j < 4; ++j) {
            const double o = (cs + in.e * x[j]) * in.f[i];
            in.dL[4 * a + j] += o * double(in.qR[4 * b + j]);
            in.dR[4 * b + j] += o * double(in.qL[4 * a + j]);
        }
    }
    return term;
}

#ifdef QUORVANTA_AVX2_GRADIENT
__attribute__((target("avx2"))) inline __m256d loadAsDouble(const double* x) {
    return _mm256_loadu_pd(x);
}
__attribute__((target("avx2"))) inline __m256d loadAsDouble(const float* x) {
    return _mm256_cvtps_pd(_mm_loadu_ps(x));
}
__attribute__((target("avx2"))) inline void storeAs(double* to, __m256d x) {
    _mm256_storeu_pd(to, x);
}
__attribute__((target("avx2"))) inline void storeAs(float* to, __m256d x) {
    _mm_storeu_ps(to, _mm256_cvtpd_ps(x));
}
// (x0 + x1) + (x2 + x3), as the plain loops add.
__attribute__((target("avx2"))) inline double sumOf(__m256d x) {
    const __m128d pairs = _mm_hadd_pd(_mm256_castpd256_pd128(x), _mm256_extractf128_pd(x, 1));
    return _mm_cvtsd_f64(_mm_add_sd(pairs, _mm_unpackhi_pd(pairs, pairs)));
}

template <typename T>
__attribute__((target("avx2"))) void ownUpAvx2(const OwnUp<T>& in) {
    const __m256d e = _mm256_set1_pd(in.e), zero = _mm256_setzero_pd();
    for (std::size_t i = 0; i < in.count; ++i) {
        __m256d x = _mm256_mul_pd(loadAsDouble(in.qL + 4 * std::size_t(in.pair[2 * i])),
                                  loadAsDouble(in.qR + 4 * std::size_t(in.pair[2 * i + 1])));
        const __m128d half = _mm_max_pd(_mm256_castpd256_pd128(x), _mm256_extractf128_pd(x, 1));
        double m = _mm_cvtsd_f64(_mm_max_sd(half, _mm_unpackhi_pd(half, half)));
        double scale = 1.0;
        if (m > 0.0 && m < double(Scaling<T>::below)) {
            const __m256d factor = _mm256_set1_pd(double(Scaling<T>::factor));
            while (m > 0.0 && m < double(Scaling<T>::below)) {
                x = _mm256_mul_pd(x, factor);
                m *= double(Scaling<T>::factor);
                scale *= double(Scaling<T>::factor);
            }
        }
        const double sum = sumOf(x);
        _mm256_storeu_pd(in.u + 4 * i, x);
        storeAs(in.q + 4 * i, _mm256_add_pd(_mm256_set1_pd(in.c * sum), _mm256_mul_pd(e, x)));
        _mm256_storeu_pd(in.d + 4 * i, zero);
        in.f[i] = scale;
        in.s[i] = sum;
    }
}

template <typename T>
__attribute__((target("avx2"))) double ownDownAvx2(const OwnDown<T>& in) {
    const __m256d e = _mm256_set1_pd(in.e);
    double term = 0.0;
    for (std::size_t i = 0; i < in.count; ++i) {
        const __m256d x = _mm256_loadu_pd(in.d + 4 * i);
        const double sd = sumOf(x);
        const double du = sumOf(_mm256_mul_pd(x, _mm256_loadu_pd(in.u + 4 * i)));
        term += in.s[i] * sd - 4.0 * du;
        const __m256d o = _mm256_mul_pd(
            _mm256_add_pd(_mm256_set1_pd(in.c * sd), _mm256_mul_pd(e, x)), _mm256_set1_pd(in.f[i]));
        const std::size_t a = in.pair[2 * i], b = in.pair[2 * i + 1];
        double* toL = in.dL + 4 * a;
        double* toR = in.dR + 4 * b;
        _mm256_storeu_pd(toL, _mm256_add_pd(_mm256_loadu_pd(toL),
                                            _mm256_mul_pd(o, loadAsDouble(in.qR + 4 * b))));
        _mm256_storeu_pd(toR, _mm256_add_pd(_mm256_loadu_pd(toR),
                                            _mm256_mul_pd(o, loadAsDouble(in.qL + 4 * a))));
    }
    return term;
}
#else
template <typename T>
void ownUpAvx2(const OwnUp<T>& in) {
    ownUp(in);
}
template <typename T>
double ownDownAvx2(const OwnDown<T>& in) {
    return ownDown(in);
}
#endif

// Whether the vector copies are to be used.
bool vectorSmall() { return haveAvx2() && !portableChosen.load(std::memory_order_relaxed); }

// Where a call's block values lie in the work area, in units of the value type: Q (4 kBlock per
// node), S (kBlock per node), U then O (4 kBlock per inner node, and one spare), 4 kBlock ones,
// and, when the kernel's type is not the class's double (`copies`), the block's weights and
// every node's e and c in that type.
struct WorkLayout {
    std::size_t q, s, inner, ones, weights, decay, spread, count;
    WorkLayout(std::size_t nodes, bool copies) {
        const std::size_t innerNodes = (nodes + 1) / 2 - 1;
        q = 0;
        s = q + nodes * 4 * B;
        inner = s + nodes * B;
        ones = inner + innerNodes * 4 * B + 4 * B;
        weights = ones + 4 * B;
        decay = weights + (copies ? B : 0);
        spread = decay + (copies ? nodes : 0);
        count = spread + (copies ? nodes : 0);
    }
};

}  // namespace

AgeGradient::AgeGradient(const TimeTree* t, const Alignment* alignment, const double* cr)
    : tree(t), clockRate(cr) {
    if (alignment == nullptr || alignment->getNumberOfTaxa() == 0) return;
    taxa = static_cast<int>(alignment->getNumberOfTaxa());
    const std::size_t nT = alignment->getNumberOfTaxa();

    // The distinct columns in order of first appearance, with their counts as weights.
    const SitePatterns data(*alignment);
    patterns = data.count();
    blocks = data.inBlocks(B, codes, weights);

    const std::size_t nodes = 2 * nT - 1;
    order.reserve(nodes);
    walkOrder.reserve(nodes);
    stack.reserve(nodes);
    seen.assign(nodes, 0);
    lefts.assign(nodes, -1);
    rights.assign(nodes, -1);
    decay.assign(nodes, 1.0);
    spread.assign(nodes, 0.0);
    branchDerivative.assign(nodes, 0.0);
    lanes.assign(nodes * B, 0.0);
    // Room for the blocks' values in double; the single-precision ones, with their own copies
    // of the weights and the branches' e and c, take less.
    const std::size_t doubles = WorkLayout(nodes, false).count;
    const std::size_t floats = WorkLayout(nodes, true).count;
    const std::size_t bytes = std::max(doubles * sizeof(double), floats * sizeof(float));
    workBytes.reset(new unsigned char[bytes]());

    padded = blocks * B;
    limit = patterns / 4;
    const std::size_t innerNodes = nT - 1;
    shapes.reserve(taxa, padded, B, limit);
    ownU.reset(new double[innerNodes * 4 * limit + 1]);
    ownF.reset(new double[innerNodes * limit + 1]);
    ownQ.reset(new unsigned char[(innerNodes * 4 * limit + 1) * sizeof(double)]);
    ownS.reset(new double[innerNodes * limit + 1]);
    ownD.reset(new double[innerNodes * 4 * limit + 1]);
    tipQ.reset(new unsigned char[nT * 64 * sizeof(double)]());
    tipD.assign(nT * 64, 0.0);
}

template <typename T>
void AgeGradient::smallUp() {
    T* tq = reinterpret_cast<T*>(tipQ.get());
    T* oq = reinterpret_cast<T*>(ownQ.get());
    for (std::size_t t = 0; t < static_cast<std::size_t>(taxa); ++t) {
        const double e = decay[t], c = spread[t];
        for (int code = 0; code < 16; ++code) {
            double x[4];
            for (int j = 0; j < 4; ++j) x[j] = (code >> j) & 1;
            const double cs = c * ((x[0] + x[1]) + (x[2] + x[3]));
            for (int j = 0; j < 4; ++j) tq[t * 64 + 4 * code + j] = T(cs + e * x[j]);
        }
    }
    for (int v : shapes.smallOrder()) {
        const int l = lefts[v], r = rights[v];
        const T* qL = shapes.kind(l) == kTip ? tq + std::size_t(l) * 64 : oq + slot(l) * 4 * limit;
        const T* qR = shapes.kind(r) == kTip ? tq + std::size_t(r) * 64 : oq + slot(r) * 4 * limit;
        const uint32_t* pair = shapes.pairs(v);
        double* u = ownU.get() + slot(v) * 4 * limit;
        double* f = ownF.get() + slot(v) * limit;
        T* q = oq + slot(v) * 4 * limit;
        double* s = ownS.get() + slot(v) * limit;
        double* d = ownD.get() + slot(v) * 4 * limit;
        const OwnUp<T> step{qL, qR, pair, shapes.ownCount(v), decay[v], spread[v], u, f, q, s, d};
        vectorSmall() ? ownUpAvx2(step) : ownUp(step);
        for (int child : {l, r}) {
            if (shapes.kind(child) == kTip) {
                std::fill_n(tipD.data() + std::size_t(child) * 64, 64, 0.0);
            }
        }
    }
}

template <typename T>
void AgeGradient::smallDown() {
    const T* tq = reinterpret_cast<const T*>(tipQ.get());
    const T* oq = reinterpret_cast<const T*>(ownQ.get());
    // Parents before children. Each own pattern's outside sum D stands for all the alignment's
    // patterns it has, each divided by its likelihood and multiplied by its weight; the terms
    // and the children's sums are linear in it.
    for (std::size_t n = shapes.smallOrder().size(); n-- > 0;) {
        const int v = shapes.smallOrder()[n];
        const int l = lefts[v], r = rights[v];
        const T* qL = shapes.kind(l) == kTip ? tq + std::size_t(l) * 64 : oq + slot(l) * 4 * limit;
        const T* qR = shapes.kind(r) == kTip ? tq + std::size_t(r) * 64 : oq + slot(r) * 4 * limit;
        double* dL = shapes.kind(l) == kTip ? tipD.data() + std::size_t(l) * 64
                                            : ownD.get() + slot(l) * 4 * limit;
        double* dR = shapes.kind(r) == kTip ? tipD.data() + std::size_t(r) * 64
                                            : ownD.get() + slot(r) * 4 * limit;
        const uint32_t* pair = shapes.pairs(v);
        const double* u = ownU.get() + slot(v) * 4 * limit;
        const double* f = ownF.get() + slot(v) * limit;
        const double* s = ownS.get() + slot(v) * limit;
        const double* d = ownD.get() + slot(v) * 4 * limit;
        const OwnDown<T> step{qL, qR, pair, shapes.ownCount(v), decay[v], spread[v], u, f, s,
                              d,  dL, dR};
        const double term = vectorSmall() ? ownDownAvx2(step) : ownDown(step);
        branchDerivative[v] = decay[v] / 3.0 * term;
        for (int child : {l, r}) {
            if (shapes.kind(child) != kTip) continue;
            const double* dt = tipD.data() + std::size_t(child) * 64;
            double tipTerm = 0.0;
            for (int code = 0; code < 16; ++code) {
                const double* x = dt + 4 * code;
                double sd = 0.0, du = 0.0;
                for (int j = 0; j < 4; ++j) {
                    sd += x[j];
                    if ((code >> j) & 1) du += x[j];
                }
                const double su = double(((code & 1) + ((code >> 1) & 1)) +
                                         (((code >> 2) & 1) + ((code >> 3) & 1)));
                tipTerm += su * sd - 4.0 * du;
            }
            branchDerivative[child] = decay[child] / 3.0 * tipTerm;
        }
    }
}

bool AgeGradient::walk() {
    if (taxa == 0 || tree == nullptr || tree->numberOfTips() != taxa) return false;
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

template <typename T>
int AgeGradient::blocksIn() {
    const BlockFunction<T> block = chosenBlock<T>();
    constexpr bool copies = !std::is_same<T, double>::value;
    const std::size_t nodes = std::size_t(2 * taxa - 1);
    const WorkLayout layout(nodes, copies);
    T* work = reinterpret_cast<T*>(workBytes.get());
    std::fill_n(work + layout.ones, 4 * B, T(1));
    BlockInput<T> in;
    if constexpr (copies) {
        for (std::size_t v = 0; v < nodes; ++v) {
            work[layout.decay + v] = T(decay[v]);
            work[layout.spread + v] = T(spread[v]);
        }
        in.decay = work + layout.decay;
        in.spread = work + layout.spread;
        in.weights = work + layout.weights;
    } else {
        in.decay = decay.data();
        in.spread = spread.data();
    }
    in.taxa = taxa;
    in.root = tree->root();
    in.order = shapes.wideOrder().data();
    in.innerCount = shapes.wideOrder().size();
    in.kind = shapes.kinds();
    in.mapStride = padded;
    in.ownQ = reinterpret_cast<const T*>(ownQ.get());
    in.ownD = ownD.get();
    in.ownStride = limit;
    in.lefts = lefts.data();
    in.rights = rights.data();
    in.ones = work + layout.ones;
    in.q = work + layout.q;
    in.s = work + layout.s;
    in.inner = work + layout.inner;
    in.lanes = lanes.data();
    in.avx2 = block != static_cast<BlockFunction<T>>(portableBlock);
    int lost = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        in.codes = codes.data() + b * std::size_t(taxa) * B;
        if constexpr (copies) {
            T* w = work + layout.weights;
            for (std::size_t k = 0; k < B; ++k) w[k] = T(weights[b * B + k]);
        } else {
            in.weights = weights.data() + b * B;
        }
        in.maps = shapes.maps() + b * B;
        lost |= block(in);
    }
    return lost;
}

bool AgeGradient::usePortableKernel(bool portable) {
    portableChosen.store(portable, std::memory_order_relaxed);
    return portable || haveAvx2();
}

bool AgeGradient::gradient(std::vector<double>& ageGradient) { return compute(ageGradient, false); }

bool AgeGradient::fastGradient(std::vector<double>& ageGradient) {
    return compute(ageGradient, true);
}

bool AgeGradient::compute(std::vector<double>& ageGradient, bool single) {
    if (!walk()) return false;
    const double rate = clockRate != nullptr ? *clockRate : 1.0;
    const int nodes = 2 * taxa - 1;
    const int root = tree->root();
    for (int v = 0; v < nodes; ++v) {
        const double b = v == root ? 0.0 : rate * (tree->age(tree->parent(v)) - tree->age(v));
        const double e = std::exp(b * (-4.0 / 3.0));
        decay[v] = e;
        spread[v] = 0.25 - 0.25 * e;
    }
    shapes.update(order, lefts, rights, root, codes.data());

    // In single precision, a value that fell where a float keeps too few digits, or a result
    // that is not finite, has the call done again in double.
    for (;;) {
        std::fill(lanes.begin(), lanes.end(), 0.0);
        if (single) {
            smallUp<float>();
            if (blocksIn<float>()) {
                single = false;
                continue;
            }
            smallDown<float>();
        } else {
            smallUp<double>();
            blocksIn<double>();
            smallDown<double>();
        }
        if (finish(ageGradient, rate) || !single) break;
        single = false;
    }
    singleLast = single;
    return true;
}

bool AgeGradient::finish(std::vector<double>& ageGradient, double rate) {
    const int nodes = 2 * taxa - 1;
    const int root = tree->root();
    // dlnL/db_v from the lanes (added in a fixed order), then the ages and the clock rate.
    bool finite = true;
    double byRate = 0.0;
    for (int v = 0; v < nodes; ++v) {
        if (v == root) {
            branchDerivative[v] = 0.0;
            continue;
        }
        // The nodes below small ones have theirs from smallDown.
        const int p = tree->parent(v);
        if (shapes.kind(v) != kSmall && shapes.kind(p) != kSmall) {
            const double* lane = lanes.data() + std::size_t(v) * B;
            double total = 0.0;
            for (std::size_t k = 0; k < B; ++k) total += lane[k];
            branchDerivative[v] = decay[v] / 3.0 * total;
        }
        const double d = branchDerivative[v];
        finite = finite && std::isfinite(d);
        byRate += (tree->age(tree->parent(v)) - tree->age(v)) * d;
    }
    BranchDerivatives::toAges(branchDerivative, lefts, rights, taxa, root, rate, finite,
                              ageGradient);
    rateDerivative = finite ? byRate : std::numeric_limits<double>::quiet_NaN();
    return finite;
}
