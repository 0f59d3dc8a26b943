#include "substitution/AgeGradient.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "data/Alignment.h"
#include "data/SitePatterns.h"
#include "tree/TimeTree.h"

namespace {

constexpr std::size_t B = AgeGradient::kBlock;
constexpr double kRaiseBelow = 0x1p-256;
constexpr double kRaiseFactor = 0x1p256;

#if defined(__GNUC__)
#define QUORVANTA_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define QUORVANTA_ALWAYS_INLINE inline
#endif

// How the block kernel treats a node: a tip (its indicators from the codes), a wide inner node
// (computed per pattern of the alignment) or a small one (computed once per pattern of its own
// subtree, before the blocks, and read through its map).
constexpr int kTip = 0, kWide = 1, kSmall = 2;

// What one block needs, all pointers at the block's own data.
struct BlockInput {
    int taxa;
    int root;
    const int* order;  // wide inner nodes, children first
    std::size_t innerCount;
    const int* lefts;
    const int* rights;
    const uint8_t* kind;   // per node
    const double* decay;   // e per node
    const double* spread;  // c per node
    const int32_t* codes;  // kBlock per tip
    const double* weights;
    const double* ones;  // 4 kBlock ones
    double* q;           // 4 kBlock per node
    double* s;           // kBlock per node
    double* inner;       // 4 kBlock per inner node
    double* lanes;       // kBlock per node
    // Small nodes, per inner node: the map from the alignment's patterns to the node's own
    // (at this block), and per own pattern Q (4), S (1), and the sum of the outside terms (4).
    const uint32_t* maps;
    std::size_t mapStride;
    const double* ownQ;
    const double* ownS;
    double* ownD;
    std::size_t ownStride;
};

// The largest of a pattern's four entries (stored state by state).
QUORVANTA_ALWAYS_INLINE double largest(const double* x, std::size_t k) {
    return std::max(std::max(x[k], x[B + k]), std::max(x[2 * B + k], x[3 * B + k]));
}

// Multiplies by 2^256 (as often as it takes) every pattern's four entries whose largest is
// below 2^-256 but not zero. The loops that write the entries test them in vector lanes and
// call this only when some pattern of the block needs it, which is rare.
void repair(double* x) {
    for (std::size_t k = 0; k < B; ++k) {
        double m = largest(x, k);
        while (m > 0.0 && m < kRaiseBelow) {
            for (std::size_t j = 0; j < 4; ++j) x[j * B + k] *= kRaiseFactor;
            m *= kRaiseFactor;
        }
    }
}

// The post-order step at a parent for its children l and r: per child Q = P(b) U and S = the
// sum of U's entries (which is also Q's: P keeps sums), from the codes of a tip or the partial
// likelihoods u of a wide node (a small child's are already in place, gathered), and the
// parent's partial likelihoods Q_l o Q_r. Returns whether some pattern needs rescaling.
template <int KindL, int KindR>
QUORVANTA_ALWAYS_INLINE int upSteps(const int32_t* __restrict codeL, const double* __restrict uL,
                                    const int32_t* __restrict codeR, const double* __restrict uR,
                                    double eL, double cL, double eR, double cR,
                                    double* __restrict qL, double* __restrict qR,
                                    double* __restrict sL, double* __restrict sR,
                                    double* __restrict up) {
    int low = 0;
    for (std::size_t k = 0; k < B; ++k) {
        double xl[4], xr[4], a[4], b[4];
        for (int j = 0; j < 4; ++j) {
            xl[j] = KindL == kTip    ? double((codeL[k] >> j) & 1)
                    : KindL == kWide ? uL[j * B + k]
                                     : 0;
            xr[j] = KindR == kTip    ? double((codeR[k] >> j) & 1)
                    : KindR == kWide ? uR[j * B + k]
                                     : 0;
        }
        if (KindL == kSmall) {
            for (int j = 0; j < 4; ++j) a[j] = qL[j * B + k];
        } else {
            const double sum = (xl[0] + xl[1]) + (xl[2] + xl[3]);
            sL[k] = sum;
            const double cs = cL * sum;
            for (int j = 0; j < 4; ++j) qL[j * B + k] = a[j] = cs + eL * xl[j];
        }
        if (KindR == kSmall) {
            for (int j = 0; j < 4; ++j) b[j] = qR[j * B + k];
        } else {
            const double sum = (xr[0] + xr[1]) + (xr[2] + xr[3]);
            sR[k] = sum;
            const double cs = cR * sum;
            for (int j = 0; j < 4; ++j) qR[j * B + k] = b[j] = cs + eR * xr[j];
        }
        for (int j = 0; j < 4; ++j) up[j * B + k] = a[j] * b[j];
        low |= largest(up, k) < kRaiseBelow;
    }
    return low;
}

// A small child's Q and S at the block's patterns, read through its map.
QUORVANTA_ALWAYS_INLINE void gather(const BlockInput& in, int c) {
    const std::size_t slot = std::size_t(c - in.taxa);
    const uint32_t* map = in.maps + slot * in.mapStride;
    const double* ownQ = in.ownQ + slot * 4 * in.ownStride;
    const double* ownS = in.ownS + slot * in.ownStride;
    double* q = in.q + std::size_t(c) * 4 * B;
    double* s = in.s + std::size_t(c) * B;
    for (std::size_t k = 0; k < B; ++k) {
        const std::size_t id = map[k];
        for (std::size_t j = 0; j < 4; ++j) q[j * B + k] = ownQ[4 * id + j];
        s[k] = ownS[id];
    }
}

template <int KindL, int KindR>
QUORVANTA_ALWAYS_INLINE void branchUp(const BlockInput& in, int p, int l, int r) {
    if (KindL == kSmall) gather(in, l);
    if (KindR == kSmall) gather(in, r);
    double* up = in.inner + std::size_t(p - in.taxa) * 4 * B;
    const int low = upSteps<KindL, KindR>(
        in.codes + std::size_t(KindL == kTip ? l : 0) * B,
        in.inner + std::size_t(KindL == kTip ? 0 : l - in.taxa) * 4 * B,
        in.codes + std::size_t(KindR == kTip ? r : 0) * B,
        in.inner + std::size_t(KindR == kTip ? 0 : r - in.taxa) * 4 * B, in.decay[l], in.spread[l],
        in.decay[r], in.spread[r], in.q + std::size_t(l) * 4 * B, in.q + std::size_t(r) * 4 * B,
        in.s + std::size_t(l) * B, in.s + std::size_t(r) * B, up);
    if (low) repair(up);
}

// The pre-order step at a parent (outside vector x) for its children l and r. A tip's or a
// wide child's term is added to its lanes, and a wide child's outside vector written over its
// partial likelihoods (which nothing reads afterwards); a small child gets its outside vector
// D divided by the pattern's likelihood and multiplied by its weight, to be added into its own
// patterns (every later ratio is linear in it). Every pointer is a separate array (restrict),
// so that the loop is vectorised without run-time checks.
template <int KindL, int KindR>
QUORVANTA_ALWAYS_INLINE void downSteps(const double* __restrict x, const double* __restrict ql,
                                       const double* __restrict qr, const double* __restrict sl,
                                       const double* __restrict sr, const int32_t* __restrict cl,
                                       const int32_t* __restrict cr,
                                       const double* __restrict weights, double el, double cl2,
                                       double er, double cr2, double* __restrict ul,
                                       double* __restrict ur, double* __restrict al,
                                       double* __restrict ar, int& lowL, int& lowR) {
    int ll = 0, lr = 0;
    for (std::size_t k = 0; k < B; ++k) {
        double dl[4], dr[4], xl[4], xr[4];
        for (int j = 0; j < 4; ++j) {
            dl[j] = x[j * B + k] * qr[j * B + k];
            dr[j] = x[j * B + k] * ql[j * B + k];
            xl[j] = KindL == kTip ? double((cl[k] >> j) & 1) : KindL == kWide ? ul[j * B + k] : 0;
            xr[j] = KindR == kTip ? double((cr[k] >> j) & 1) : KindR == kWide ? ur[j * B + k] : 0;
        }
        const double den = ((dr[0] * qr[k]) + (dr[1] * qr[B + k])) +
                           ((dr[2] * qr[2 * B + k]) + (dr[3] * qr[3 * B + k]));
        const double w = weights[k] / den;
        if (KindL == kSmall) {
            for (int j = 0; j < 4; ++j) ul[j * B + k] = dl[j] * w;
        } else {
            const double sdl = (dl[0] + dl[1]) + (dl[2] + dl[3]);
            const double dul =
                ((dl[0] * xl[0]) + (dl[1] * xl[1])) + ((dl[2] * xl[2]) + (dl[3] * xl[3]));
            al[k] += (sl[k] * sdl - 4.0 * dul) * w;
            if (KindL == kWide) {
                const double cs = cl2 * sdl;
                for (int j = 0; j < 4; ++j) ul[j * B + k] = cs + el * dl[j];
                ll |= sdl < kRaiseBelow;  // the sum of O is D's: P keeps sums
            }
        }
        if (KindR == kSmall) {
            for (int j = 0; j < 4; ++j) ur[j * B + k] = dr[j] * w;
        } else {
            const double sdr = (dr[0] + dr[1]) + (dr[2] + dr[3]);
            const double dur =
                ((dr[0] * xr[0]) + (dr[1] * xr[1])) + ((dr[2] * xr[2]) + (dr[3] * xr[3]));
            ar[k] += (sr[k] * sdr - 4.0 * dur) * w;
            if (KindR == kWide) {
                const double cs = cr2 * sdr;
                for (int j = 0; j < 4; ++j) ur[j * B + k] = cs + er * dr[j];
                lr |= sdr < kRaiseBelow;
            }
        }
    }
    lowL = ll;
    lowR = lr;
}

// Adds a small child's weighted outside vectors of the block into its own patterns, in the
// order of the patterns.
QUORVANTA_ALWAYS_INLINE void scatter(const BlockInput& in, int c) {
    const std::size_t slot = std::size_t(c - in.taxa);
    const uint32_t* map = in.maps + slot * in.mapStride;
    double* ownD = in.ownD + slot * 4 * in.ownStride;
    const double* d = in.inner + slot * 4 * B;
    for (std::size_t k = 0; k < B; ++k) {
        double* to = ownD + 4 * std::size_t(map[k]);
        for (std::size_t j = 0; j < 4; ++j) to[j] += d[j * B + k];
    }
}

template <int KindL, int KindR>
QUORVANTA_ALWAYS_INLINE void branchDown(const BlockInput& in, const double* x, int l, int r) {
    double* ul = in.inner + std::size_t(KindL == kTip ? 0 : l - in.taxa) * 4 * B;
    double* ur = in.inner + std::size_t(KindR == kTip ? 0 : r - in.taxa) * 4 * B;
    int lowL = 0, lowR = 0;
    downSteps<KindL, KindR>(
        x, in.q + std::size_t(l) * 4 * B, in.q + std::size_t(r) * 4 * B, in.s + std::size_t(l) * B,
        in.s + std::size_t(r) * B, in.codes + std::size_t(KindL == kTip ? l : 0) * B,
        in.codes + std::size_t(KindR == kTip ? r : 0) * B, in.weights, in.decay[l], in.spread[l],
        in.decay[r], in.spread[r], ul, ur, in.lanes + std::size_t(l) * B,
        in.lanes + std::size_t(r) * B, lowL, lowR);
    if (lowL) repair(ul);
    if (lowR) repair(ur);
    if (KindL == kSmall) scatter(in, l);
    if (KindR == kSmall) scatter(in, r);
}

template <bool Up, int KindL>
QUORVANTA_ALWAYS_INLINE void stepWithLeft(const BlockInput& in, const double* x, int p, int l,
                                          int r) {
    switch (in.kind[r]) {
        case kTip:
            if (Up)
                branchUp<KindL, kTip>(in, p, l, r);
            else
                branchDown<KindL, kTip>(in, x, l, r);
            break;
        case kWide:
            if (Up)
                branchUp<KindL, kWide>(in, p, l, r);
            else
                branchDown<KindL, kWide>(in, x, l, r);
            break;
        default:
            if (Up)
                branchUp<KindL, kSmall>(in, p, l, r);
            else
                branchDown<KindL, kSmall>(in, x, l, r);
    }
}

template <bool Up>
QUORVANTA_ALWAYS_INLINE void step(const BlockInput& in, const double* x, int p) {
    const int l = in.lefts[p], r = in.rights[p];
    switch (in.kind[l]) {
        case kTip:
            stepWithLeft<Up, kTip>(in, x, p, l, r);
            break;
        case kWide:
            stepWithLeft<Up, kWide>(in, x, p, l, r);
            break;
        default:
            stepWithLeft<Up, kSmall>(in, x, p, l, r);
    }
}

// Both passes over one block, for the wide nodes. Compiled twice, for the baseline processor
// and for AVX2.
QUORVANTA_ALWAYS_INLINE void computeBlock(const BlockInput& in) {
    for (std::size_t i = 0; i < in.innerCount; ++i) step<true>(in, nullptr, in.order[i]);
    for (std::size_t i = in.innerCount; i-- > 0;) {
        const int p = in.order[i];
        const double* x = p == in.root ? in.ones : in.inner + std::size_t(p - in.taxa) * 4 * B;
        step<false>(in, x, p);
    }
}

void portableBlock(const BlockInput& in) { computeBlock(in); }

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUORVANTA_AVX2_GRADIENT 1
__attribute__((target("avx2"))) void avx2Block(const BlockInput& in) { computeBlock(in); }
#endif

using BlockFunction = void (*)(const BlockInput&);

BlockFunction chosenBlock() {
#ifdef QUORVANTA_AVX2_GRADIENT
    if (__builtin_cpu_supports("avx2")) return avx2Block;
#endif
    return portableBlock;
}

}  // namespace

AgeGradient::AgeGradient(const TimeTree* t, const Alignment* alignment, const double* cr)
    : tree(t), clockRate(cr) {
    if (alignment == nullptr || alignment->getNumberOfTaxa() == 0) return;
    taxa = static_cast<int>(alignment->getNumberOfTaxa());
    const std::size_t nT = alignment->getNumberOfTaxa();

    // The distinct columns in order of first appearance, with their counts as weights.
    const SitePatterns data(*alignment);
    patterns = data.count();
    blocks = (patterns + B - 1) / B;
    // Padding: columns of N (all four states) at weight 0, possible on every tree.
    codes.assign(blocks * nT * B, 15);
    weights.assign(blocks * B, 0.0);
    for (std::size_t p = 0; p < patterns; ++p) {
        const std::size_t block = p / B, lane = p % B;
        weights[p] = data.weight(p);
        for (std::size_t j = 0; j < nT; ++j) codes[(block * nT + j) * B + lane] = data.code(p, j);
    }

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
    qValues.assign(nodes * 4 * B, 0.0);
    sums.assign(nodes * B, 0.0);
    inner.assign((nT - 1) * 4 * B + 4 * B, 0.0);
    lanes.assign(nodes * B, 0.0);
    ones.assign(4 * B, 1.0);

    padded = blocks * B;
    limit = patterns / 4;
    const std::size_t innerNodes = nT - 1;
    shapeLefts.assign(nodes, -1);
    shapeRights.assign(nodes, -1);
    kinds.assign(nodes, kWide);
    for (std::size_t v = 0; v < nT; ++v) kinds[v] = kTip;
    ownCount.assign(nodes, 0);
    wideOrder.reserve(nodes);
    smallOrder.reserve(nodes);
    // Allocated, not filled: a node that is never small never touches its part.
    maps.reset(new uint32_t[innerNodes * padded + 1]);
    pairs.reset(new uint32_t[innerNodes * 2 * limit + 1]);
    ownU.reset(new double[innerNodes * 4 * limit + 1]);
    ownF.reset(new double[innerNodes * limit + 1]);
    ownQ.reset(new double[innerNodes * 4 * limit + 1]);
    ownS.reset(new double[innerNodes * limit + 1]);
    ownD.reset(new double[innerNodes * 4 * limit + 1]);
    tableIds.assign(4 * padded + 256, 0);
    tableStamps.assign(4 * padded + 256, 0);
    tipQ.assign(nT * 64, 0.0);
    tipD.assign(nT * 64, 0.0);
}

void AgeGradient::findShapes() {
    const std::size_t nT = static_cast<std::size_t>(taxa);
    wideOrder.clear();
    smallOrder.clear();
    for (int v : order) {
        const int l = lefts[v], r = rights[v];
        kinds[v] = kWide;
        // The root is wide: the blocks start from it.
        if (kinds[l] == kWide || kinds[r] == kWide || v == tree->root()) {
            wideOrder.push_back(v);
            continue;
        }
        const std::size_t ml = kinds[l] == kTip ? 16 : ownCount[l];
        const std::size_t mr = kinds[r] == kTip ? 16 : ownCount[r];
        if (ml * mr > tableIds.size()) {
            wideOrder.push_back(v);
            continue;
        }
        if (++stamp == 0) {
            std::fill(tableStamps.begin(), tableStamps.end(), 0);
            stamp = 1;
        }
        const uint32_t* mapL = maps.get() + (kinds[l] == kTip ? 0 : slot(l)) * padded;
        const uint32_t* mapR = maps.get() + (kinds[r] == kTip ? 0 : slot(r)) * padded;
        uint32_t* map = maps.get() + slot(v) * padded;
        uint32_t* pair = pairs.get() + slot(v) * 2 * limit;
        std::size_t count = 0;
        bool small = true;
        for (std::size_t k = 0; k < padded && small; ++k) {
            const std::size_t block = k / B, lane = k % B;
            const uint32_t a =
                kinds[l] == kTip ? uint32_t(codes[(block * nT + l) * B + lane]) : mapL[k];
            const uint32_t b =
                kinds[r] == kTip ? uint32_t(codes[(block * nT + r) * B + lane]) : mapR[k];
            const std::size_t key = a * mr + b;
            if (tableStamps[key] != stamp) {
                if (count == limit) {
                    small = false;
                    break;
                }
                tableStamps[key] = stamp;
                tableIds[key] = static_cast<uint32_t>(count);
                pair[2 * count] = a;
                pair[2 * count + 1] = b;
                ++count;
            }
            map[k] = tableIds[key];
        }
        if (small) {
            kinds[v] = kSmall;
            ownCount[v] = static_cast<uint32_t>(count);
            smallOrder.push_back(v);
        } else {
            wideOrder.push_back(v);
        }
    }
    shapeLefts = lefts;
    shapeRights = rights;
    shapesKnown = true;
}

void AgeGradient::smallUp() {
    for (std::size_t t = 0; t < static_cast<std::size_t>(taxa); ++t) {
        const double e = decay[t], c = spread[t];
        for (int code = 0; code < 16; ++code) {
            double x[4];
            for (int j = 0; j < 4; ++j) x[j] = (code >> j) & 1;
            const double cs = c * ((x[0] + x[1]) + (x[2] + x[3]));
            for (int j = 0; j < 4; ++j) tipQ[t * 64 + 4 * code + j] = cs + e * x[j];
        }
    }
    for (int v : smallOrder) {
        const int l = lefts[v], r = rights[v];
        const double* qL =
            kinds[l] == kTip ? tipQ.data() + std::size_t(l) * 64 : ownQ.get() + slot(l) * 4 * limit;
        const double* qR =
            kinds[r] == kTip ? tipQ.data() + std::size_t(r) * 64 : ownQ.get() + slot(r) * 4 * limit;
        const uint32_t* pair = pairs.get() + slot(v) * 2 * limit;
        double* u = ownU.get() + slot(v) * 4 * limit;
        double* f = ownF.get() + slot(v) * limit;
        double* q = ownQ.get() + slot(v) * 4 * limit;
        double* s = ownS.get() + slot(v) * limit;
        double* d = ownD.get() + slot(v) * 4 * limit;
        const double e = decay[v], c = spread[v];
        for (std::size_t i = 0; i < ownCount[v]; ++i) {
            const double* a = qL + 4 * std::size_t(pair[2 * i]);
            const double* b = qR + 4 * std::size_t(pair[2 * i + 1]);
            double x[4];
            for (int j = 0; j < 4; ++j) x[j] = a[j] * b[j];
            double m = std::max(std::max(x[0], x[1]), std::max(x[2], x[3]));
            double scale = 1.0;
            while (m > 0.0 && m < kRaiseBelow) {
                for (int j = 0; j < 4; ++j) x[j] *= kRaiseFactor;
                m *= kRaiseFactor;
                scale *= kRaiseFactor;
            }
            const double sum = (x[0] + x[1]) + (x[2] + x[3]);
            for (int j = 0; j < 4; ++j) {
                u[4 * i + j] = x[j];
                q[4 * i + j] = c * sum + e * x[j];
                d[4 * i + j] = 0.0;
            }
            f[i] = scale;
            s[i] = sum;
        }
        for (int child : {l, r}) {
            if (kinds[child] == kTip) {
                std::fill_n(tipD.data() + std::size_t(child) * 64, 64, 0.0);
            }
        }
    }
}

void AgeGradient::smallDown() {
    // Parents before children. Each own pattern's outside sum D stands for all the alignment's
    // patterns it has, each divided by its likelihood and multiplied by its weight; the terms
    // and the children's sums are linear in it.
    for (std::size_t n = smallOrder.size(); n-- > 0;) {
        const int v = smallOrder[n];
        const int l = lefts[v], r = rights[v];
        const double* qL =
            kinds[l] == kTip ? tipQ.data() + std::size_t(l) * 64 : ownQ.get() + slot(l) * 4 * limit;
        const double* qR =
            kinds[r] == kTip ? tipQ.data() + std::size_t(r) * 64 : ownQ.get() + slot(r) * 4 * limit;
        double* dL =
            kinds[l] == kTip ? tipD.data() + std::size_t(l) * 64 : ownD.get() + slot(l) * 4 * limit;
        double* dR =
            kinds[r] == kTip ? tipD.data() + std::size_t(r) * 64 : ownD.get() + slot(r) * 4 * limit;
        const uint32_t* pair = pairs.get() + slot(v) * 2 * limit;
        const double* u = ownU.get() + slot(v) * 4 * limit;
        const double* f = ownF.get() + slot(v) * limit;
        const double* s = ownS.get() + slot(v) * limit;
        const double* d = ownD.get() + slot(v) * 4 * limit;
        const double e = decay[v], c = spread[v];
        double term = 0.0;
        for (std::size_t i = 0; i < ownCount[v]; ++i) {
            const double* x = d + 4 * i;
            const double sd = (x[0] + x[1]) + (x[2] + x[3]);
            const double du = ((x[0] * u[4 * i]) + (x[1] * u[4 * i + 1])) +
                              ((x[2] * u[4 * i + 2]) + (x[3] * u[4 * i + 3]));
            term += s[i] * sd - 4.0 * du;
            // The children's outside vectors: O = P(b) D, times the scale of U (their ratios
            // are taken against the unscaled product of their Q's).
            const double cs = c * sd;
            const std::size_t a = pair[2 * i], b = pair[2 * i + 1];
            for (int j = 0; j < 4; ++j) {
                const double o = (cs + e * x[j]) * f[i];
                dL[4 * a + j] += o * qR[4 * b + j];
                dR[4 * b + j] += o * qL[4 * a + j];
            }
        }
        branchDerivative[v] = e / 3.0 * term;
        for (int child : {l, r}) {
            if (kinds[child] != kTip) continue;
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

bool AgeGradient::gradient(std::vector<double>& ageGradient) {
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
    std::fill(lanes.begin(), lanes.end(), 0.0);
    if (!shapesKnown || lefts != shapeLefts || rights != shapeRights) findShapes();
    smallUp();

    static const BlockFunction block = chosenBlock();
    BlockInput in;
    in.taxa = taxa;
    in.root = root;
    in.order = wideOrder.data();
    in.innerCount = wideOrder.size();
    in.kind = kinds.data();
    in.mapStride = padded;
    in.ownQ = ownQ.get();
    in.ownS = ownS.get();
    in.ownD = ownD.get();
    in.ownStride = limit;
    in.lefts = lefts.data();
    in.rights = rights.data();
    in.decay = decay.data();
    in.spread = spread.data();
    in.ones = ones.data();
    in.q = qValues.data();
    in.s = sums.data();
    in.inner = inner.data();
    in.lanes = lanes.data();
    for (std::size_t b = 0; b < blocks; ++b) {
        in.codes = codes.data() + b * std::size_t(taxa) * B;
        in.weights = weights.data() + b * B;
        in.maps = maps.get() + b * B;
        block(in);
    }
    smallDown();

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
        if (kinds[v] != kSmall && kinds[p] != kSmall) {
            const double* lane = lanes.data() + std::size_t(v) * B;
            double total = 0.0;
            for (std::size_t k = 0; k < B; ++k) total += lane[k];
            branchDerivative[v] = decay[v] / 3.0 * total;
        }
        const double d = branchDerivative[v];
        finite = finite && std::isfinite(d);
        byRate += (tree->age(tree->parent(v)) - tree->age(v)) * d;
    }
    ageGradient.resize(static_cast<std::size_t>(nodes));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int v = 0; v < nodes; ++v) {
        if (v < taxa) {
            ageGradient[v] = 0.0;
            continue;
        }
        if (!finite) {
            ageGradient[v] = nan;
            continue;
        }
        double g = branchDerivative[lefts[v]] + branchDerivative[rights[v]];
        if (v != root) g -= branchDerivative[v];
        ageGradient[v] = rate * g;
    }
    rateDerivative = finite ? byRate : nan;
    return true;
}
