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

// The post-order step at a parent for its children l and r, tips (their indicators read from
// the codes) or inner nodes (their partial likelihoods u) as the template says: per child
// Q = P(b) U and S = the sum of U's entries (which is also Q's: P keeps sums), and the parent's
// partial likelihoods Q_l o Q_r. Returns whether some pattern of the parent needs rescaling.
template <bool LeftTip, bool RightTip>
QUORVANTA_ALWAYS_INLINE int upSteps(const int32_t* __restrict codeL, const double* __restrict uL,
                                    const int32_t* __restrict codeR, const double* __restrict uR,
                                    double eL, double cL, double eR, double cR,
                                    double* __restrict qL, double* __restrict qR,
                                    double* __restrict sL, double* __restrict sR,
                                    double* __restrict up) {
    int low = 0;
    for (std::size_t k = 0; k < B; ++k) {
        double xl[4], xr[4];
        for (int j = 0; j < 4; ++j) {
            xl[j] = LeftTip ? double((codeL[k] >> j) & 1) : uL[j * B + k];
            xr[j] = RightTip ? double((codeR[k] >> j) & 1) : uR[j * B + k];
        }
        const double suml = (xl[0] + xl[1]) + (xl[2] + xl[3]);
        const double sumr = (xr[0] + xr[1]) + (xr[2] + xr[3]);
        sL[k] = suml;
        sR[k] = sumr;
        const double csl = cL * suml, csr = cR * sumr;
        for (int j = 0; j < 4; ++j) {
            const double a = csl + eL * xl[j], b = csr + eR * xr[j];
            qL[j * B + k] = a;
            qR[j * B + k] = b;
            up[j * B + k] = a * b;
        }
        low |= largest(up, k) < kRaiseBelow;
    }
    return low;
}

template <bool LeftTip, bool RightTip>
QUORVANTA_ALWAYS_INLINE void branchUp(const BlockInput& in, int p, int l, int r) {
    double* up = in.inner + std::size_t(p - in.taxa) * 4 * B;
    const int low = upSteps<LeftTip, RightTip>(
        in.codes + std::size_t(LeftTip ? l : 0) * B,
        in.inner + std::size_t(LeftTip ? 0 : l - in.taxa) * 4 * B,
        in.codes + std::size_t(RightTip ? r : 0) * B,
        in.inner + std::size_t(RightTip ? 0 : r - in.taxa) * 4 * B, in.decay[l], in.spread[l],
        in.decay[r], in.spread[r], in.q + std::size_t(l) * 4 * B, in.q + std::size_t(r) * 4 * B,
        in.s + std::size_t(l) * B, in.s + std::size_t(r) * B, up);
    if (low) repair(up);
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
                                       double* __restrict ar, int& lowL, int& lowR) {
    int ll = 0, lr = 0;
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
            ll |= largest(ul, k) < kRaiseBelow;
        }
        if (!RightTip) {
            const double cs = cr2 * sdr;
            for (int j = 0; j < 4; ++j) ur[j * B + k] = cs + er * dr[j];
            lr |= largest(ur, k) < kRaiseBelow;
        }
    }
    lowL = ll;
    lowR = lr;
}

template <bool LeftTip, bool RightTip>
QUORVANTA_ALWAYS_INLINE void branchDown(const BlockInput& in, const double* x, int l, int r) {
    double* ul = in.inner + std::size_t(LeftTip ? 0 : l - in.taxa) * 4 * B;
    double* ur = in.inner + std::size_t(RightTip ? 0 : r - in.taxa) * 4 * B;
    int lowL = 0, lowR = 0;
    downSteps<LeftTip, RightTip>(
        x, in.q + std::size_t(l) * 4 * B, in.q + std::size_t(r) * 4 * B, in.s + std::size_t(l) * B,
        in.s + std::size_t(r) * B, in.codes + std::size_t(LeftTip ? l : 0) * B,
        in.codes + std::size_t(RightTip ? r : 0) * B, in.weights, in.decay[l], in.spread[l],
        in.decay[r], in.spread[r], ul, ur, in.lanes + std::size_t(l) * B,
        in.lanes + std::size_t(r) * B, lowL, lowR);
    if (lowL) repair(ul);
    if (lowR) repair(ur);
}

// Both passes over one block. Compiled twice, for the baseline processor and for AVX2.
QUORVANTA_ALWAYS_INLINE void computeBlock(const BlockInput& in) {
    const int taxa = in.taxa;
    for (std::size_t i = 0; i < in.innerCount; ++i) {
        const int p = in.order[i];
        const int l = in.lefts[p], r = in.rights[p];
        if (l < taxa) {
            if (r < taxa) {
                branchUp<true, true>(in, p, l, r);
            } else {
                branchUp<true, false>(in, p, l, r);
            }
        } else if (r < taxa) {
            branchUp<false, true>(in, p, l, r);
        } else {
            branchUp<false, false>(in, p, l, r);
        }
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
