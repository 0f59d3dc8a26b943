#include "substitution/AgeGradient.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "data/Alignment.h"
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

// What one block needs, all pointers at the block's own data.
struct BlockInput {
    int taxa;
    int root;
    const int* order;  // inner nodes, children first
    std::size_t innerCount;
    const int* lefts;
    const int* rights;
    const double* decay;   // e per node
    const double* spread;  // c per node
    const int32_t* codes;  // kBlock per tip
    const double* weights;
    const double* ones;  // 4 kBlock ones
    double* q;           // 4 kBlock per node
    double* s;           // kBlock per node
    double* inner;       // 4 kBlock per inner node
    double* lanes;       // kBlock per node
};

// Multiplies by 2^256 (as often as it takes) every pattern's four entries whose largest is
// below 2^-256 but not zero. The test runs over the whole block first, in vector lanes; the
// repair, pattern by pattern, is rare.
QUORVANTA_ALWAYS_INLINE void keepInRange(double* x) {
    int low = 0;
    for (std::size_t k = 0; k < B; ++k) {
        const double m = std::max(std::max(x[k], x[B + k]), std::max(x[2 * B + k], x[3 * B + k]));
        low |= m < kRaiseBelow;
    }
    if (!low) return;
    for (std::size_t k = 0; k < B; ++k) {
        double m = std::max(std::max(x[k], x[B + k]), std::max(x[2 * B + k], x[3 * B + k]));
        while (m > 0.0 && m < kRaiseBelow) {
            for (std::size_t j = 0; j < 4; ++j) x[j * B + k] *= kRaiseFactor;
            m *= kRaiseFactor;
        }
    }
}

// Q = P(b) U and S = the sum of U's entries (which is also the sum of Q's: P keeps sums), for a
// tip (U its indicators, from the codes) or an inner node.
template <bool Tip>
QUORVANTA_ALWAYS_INLINE void branchUp(const int32_t* __restrict code, const double* __restrict u,
                                      double e, double c, double* __restrict q,
                                      double* __restrict s) {
    for (std::size_t k = 0; k < B; ++k) {
        double x[4];
        for (int j = 0; j < 4; ++j) x[j] = Tip ? double((code[k] >> j) & 1) : u[j * B + k];
        const double sum = (x[0] + x[1]) + (x[2] + x[3]);
        s[k] = sum;
        const double cs = c * sum;
        for (int j = 0; j < 4; ++j) q[j * B + k] = cs + e * x[j];
    }
}

// The pre-order step at a parent (outside vector x) for its children l and r, tips or inner
// nodes as the template says: their terms added to their lanes, and the outside vectors of the
// inner ones written over their partial likelihoods (which nothing reads afterwards). Every
// pointer is a separate array (restrict), so that the loop is vectorised without run-time
// checks.
template <bool LeftTip, bool RightTip>
QUORVANTA_ALWAYS_INLINE void downSteps(const double* __restrict x, const double* __restrict ql,
                                       const double* __restrict qr, const double* __restrict sl,
                                       const double* __restrict sr, const int32_t* __restrict cl,
                                       const int32_t* __restrict cr,
                                       const double* __restrict weights, double el, double cl2,
                                       double er, double cr2, double* __restrict ul,
                                       double* __restrict ur, double* __restrict al,
                                       double* __restrict ar) {
    for (std::size_t k = 0; k < B; ++k) {
        double dl[4], dr[4], xl[4], xr[4];
        for (int j = 0; j < 4; ++j) {
            dl[j] = x[j * B + k] * qr[j * B + k];
            dr[j] = x[j * B + k] * ql[j * B + k];
            xl[j] = LeftTip ? double((cl[k] >> j) & 1) : ul[j * B + k];
            xr[j] = RightTip ? double((cr[k] >> j) & 1) : ur[j * B + k];
        }
        const double den = ((dr[0] * qr[k]) + (dr[1] * qr[B + k])) +
                           ((dr[2] * qr[2 * B + k]) + (dr[3] * qr[3 * B + k]));
        const double w = weights[k] / den;
        const double sdl = (dl[0] + dl[1]) + (dl[2] + dl[3]);
        const double sdr = (dr[0] + dr[1]) + (dr[2] + dr[3]);
        const double dul =
            ((dl[0] * xl[0]) + (dl[1] * xl[1])) + ((dl[2] * xl[2]) + (dl[3] * xl[3]));
        const double dur =
            ((dr[0] * xr[0]) + (dr[1] * xr[1])) + ((dr[2] * xr[2]) + (dr[3] * xr[3]));
        al[k] += (sl[k] * sdl - 4.0 * dul) * w;
        ar[k] += (sr[k] * sdr - 4.0 * dur) * w;
        if (!LeftTip) {
            const double cs = cl2 * sdl;
            for (int j = 0; j < 4; ++j) ul[j * B + k] = cs + el * dl[j];
        }
        if (!RightTip) {
            const double cs = cr2 * sdr;
            for (int j = 0; j < 4; ++j) ur[j * B + k] = cs + er * dr[j];
        }
    }
}

template <bool LeftTip, bool RightTip>
QUORVANTA_ALWAYS_INLINE void branchDown(const BlockInput& in, const double* x, int l, int r) {
    double* ul = in.inner + std::size_t(LeftTip ? 0 : l - in.taxa) * 4 * B;
    double* ur = in.inner + std::size_t(RightTip ? 0 : r - in.taxa) * 4 * B;
    downSteps<LeftTip, RightTip>(x, in.q + std::size_t(l) * 4 * B, in.q + std::size_t(r) * 4 * B,
                                 in.s + std::size_t(l) * B, in.s + std::size_t(r) * B,
                                 in.codes + std::size_t(LeftTip ? l : 0) * B,
                                 in.codes + std::size_t(RightTip ? r : 0) * B, in.weights,
                                 in.decay[l], in.spread[l], in.decay[r], in.spread[r], ul, ur,
                                 in.lanes + std::size_t(l) * B, in.lanes + std::size_t(r) * B);
    if (!LeftTip) keepInRange(ul);
    if (!RightTip) keepInRange(ur);
}

// Both passes over one block. Compiled twice, for the baseline processor and for AVX2.
QUORVANTA_ALWAYS_INLINE void computeBlock(const BlockInput& in) {
    const int taxa = in.taxa;
    for (std::size_t i = 0; i < in.innerCount; ++i) {
        const int p = in.order[i];
        const int children[2] = {in.lefts[p], in.rights[p]};
        for (int c : children) {
            double* q = in.q + std::size_t(c) * 4 * B;
            double* s = in.s + std::size_t(c) * B;
            if (c < taxa) {
                branchUp<true>(in.codes + std::size_t(c) * B, nullptr, in.decay[c], in.spread[c], q,
                               s);
            } else {
                branchUp<false>(nullptr, in.inner + std::size_t(c - taxa) * 4 * B, in.decay[c],
                                in.spread[c], q, s);
            }
        }
        const double* __restrict ql = in.q + std::size_t(children[0]) * 4 * B;
        const double* __restrict qr = in.q + std::size_t(children[1]) * 4 * B;
        double* __restrict u = in.inner + std::size_t(p - taxa) * 4 * B;
        for (std::size_t k = 0; k < 4 * B; ++k) u[k] = ql[k] * qr[k];
        keepInRange(u);
    }
    for (std::size_t i = in.innerCount; i-- > 0;) {
        const int p = in.order[i];
        const double* x = p == in.root ? in.ones : in.inner + std::size_t(p - taxa) * 4 * B;
        const int l = in.lefts[p], r = in.rights[p];
        if (l < taxa) {
            if (r < taxa) {
                branchDown<true, true>(in, x, l, r);
            } else {
                branchDown<true, false>(in, x, l, r);
            }
        } else if (r < taxa) {
            branchDown<false, true>(in, x, l, r);
        } else {
            branchDown<false, false>(in, x, l, r);
        }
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
    const std::size_t sites = alignment->getNumberOfSites();

    // The kind of a character is the bit set of the states it admits.
    uint8_t codeOf[256];
    for (int c = 0; c < 256; ++c) {
        const std::vector<int> v = alignment->getNucleotideStates(static_cast<char>(c));
        uint8_t code = 0;
        for (int l = 0; l < 4; ++l) {
            if (v[l] != 0) code = static_cast<uint8_t>(code | (1u << l));
        }
        codeOf[c] = code;
    }
    // The distinct columns in order of first appearance, found by open addressing on a hash of
    // the column (equal hashes are compared in full).
    std::vector<uint8_t> columns(nT * sites);
    for (std::size_t j = 0; j < nT; ++j) {
        for (std::size_t s = 0; s < sites; ++s) {
            columns[s * nT + j] =
                codeOf[static_cast<unsigned char>(alignment->getNucleotide(j, s))];
        }
    }
    std::size_t capacity = 16;
    while (capacity < 2 * sites) capacity *= 2;
    constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();
    std::vector<uint32_t> slots(capacity, kEmpty);
    std::vector<std::size_t> firstSite;
    std::vector<double> counts;
    for (std::size_t s = 0; s < sites; ++s) {
        const uint8_t* column = columns.data() + s * nT;
        uint64_t hash = 0xCBF29CE484222325ull;
        for (std::size_t j = 0; j < nT; ++j) hash = (hash ^ column[j]) * 0x100000001B3ull;
        hash ^= hash >> 31;
        std::size_t slot = static_cast<std::size_t>(hash) & (capacity - 1);
        for (;; slot = (slot + 1) & (capacity - 1)) {
            if (slots[slot] == kEmpty) {
                slots[slot] = static_cast<uint32_t>(firstSite.size());
                firstSite.push_back(s);
                counts.push_back(1.0);
                break;
            }
            if (std::memcmp(columns.data() + firstSite[slots[slot]] * nT, column, nT) == 0) {
                counts[slots[slot]] += 1.0;
                break;
            }
        }
    }
    patterns = firstSite.size();
    blocks = (patterns + B - 1) / B;
    // Padding: columns of N (all four states) at weight 0, possible on every tree.
    codes.assign(blocks * nT * B, 15);
    weights.assign(blocks * B, 0.0);
    for (std::size_t p = 0; p < patterns; ++p) {
        const std::size_t block = p / B, lane = p % B;
        weights[p] = counts[p];
        for (std::size_t j = 0; j < nT; ++j) {
            codes[(block * nT + j) * B + lane] = columns[firstSite[p] * nT + j];
        }
    }

    const std::size_t nodes = 2 * nT - 1;
    order.reserve(nodes);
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
}

bool AgeGradient::walk() {
    if (taxa == 0 || tree == nullptr || tree->numberOfTips() != taxa) return false;
    const int nodes = 2 * taxa - 1;
    if (tree->numberOfNodes() != nodes) return false;
    const int root = tree->root();
    if (root < 0 || root >= nodes) return false;
    // Pre-order with the right child pushed last, reversed, is post-order. Every node may be met
    // once only, which also stops a walk round a cycle.
    order.clear();
    stack.clear();
    std::fill(seen.begin(), seen.end(), 0);
    stack.push_back(root);
    int met = 0;
    while (!stack.empty()) {
        const int v = stack.back();
        stack.pop_back();
        if (seen[v]) return false;
        seen[v] = 1;
        ++met;
        if (v < taxa) continue;
        const int l = tree->left(v), r = tree->right(v);
        if (l < 0 || r < 0 || l >= nodes || r >= nodes) return false;
        if (met + static_cast<int>(stack.size()) + 2 > nodes) return false;
        order.push_back(v);
        lefts[v] = l;
        rights[v] = r;
        stack.push_back(l);
        stack.push_back(r);
    }
    if (met != nodes) return false;
    std::reverse(order.begin(), order.end());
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

    static const BlockFunction block = chosenBlock();
    BlockInput in;
    in.taxa = taxa;
    in.root = root;
    in.order = order.data();
    in.innerCount = order.size();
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
        block(in);
    }

    // dlnL/db_v from the lanes (added in a fixed order), then the ages and the clock rate.
    bool finite = true;
    double byRate = 0.0;
    for (int v = 0; v < nodes; ++v) {
        if (v == root) {
            branchDerivative[v] = 0.0;
            continue;
        }
        const double* lane = lanes.data() + std::size_t(v) * B;
        double total = 0.0;
        for (std::size_t k = 0; k < B; ++k) total += lane[k];
        const double d = decay[v] / 3.0 * total;
        branchDerivative[v] = d;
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
