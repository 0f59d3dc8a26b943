#include "substitution/MixtureAgeGradient.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "data/Alignment.h"
#include "data/SitePatterns.h"
#include "substitution/SiteModel.h"
#include "substitution/SubstitutionModel.h"
#include "tree/TimeTree.h"

namespace {

constexpr std::size_t B = MixtureAgeGradient::kBlock;
constexpr double kBelow = 0x1p-256, kFactor = 0x1p256;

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
    const int* order;  // inner nodes, children first
    std::size_t innerCount;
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
    int32_t* counts;  // [class][kBlock]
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

// Raises every pattern whose largest entry is below 2^-256 and not zero until it is not,
// counting the steps when counts is not null: the rare case the vector loops leave over.
void repair(double* x, int32_t* counts) {
    for (std::size_t k = 0; k < B; ++k) {
        for (;;) {
            const double m = std::max(std::max(x[k], x[B + k]), std::max(x[2 * B + k], x[3 * B + k]));
            if (!(m > 0.0 && m < kBelow)) break;
            for (int j = 0; j < 4; ++j) x[j * B + k] *= kFactor;
            if (counts != nullptr) ++counts[k];
        }
    }
}

// U_p = X_l o X_r, each pattern raised once by 2^256 where its largest entry is below 2^-256
// (a select between two constants, which keeps the loop free of branches and vectorised).
// Returns whether some pattern is still below after one step.
QUORVANTA_ALWAYS_INLINE int product(const double* __restrict xl, const double* __restrict xr,
                                    double* __restrict up, int32_t* __restrict counts) {
    int again = 0;
    for (std::size_t k = 0; k < B; ++k) {
        const double a = xl[k] * xr[k], b = xl[B + k] * xr[B + k];
        const double c = xl[2 * B + k] * xr[2 * B + k], d = xl[3 * B + k] * xr[3 * B + k];
        const double m = std::max(std::max(a, b), std::max(c, d));
        const bool low = (m < kBelow) & (m > 0.0);
        const double f = low ? kFactor : 1.0;
        up[k] = a * f;
        up[B + k] = b * f;
        up[2 * B + k] = c * f;
        up[3 * B + k] = d * f;
        counts[k] += low;
        again |= low & (m * kFactor < kBelow);
    }
    return again;
}

// The post-order pass of one class: X of every node but the root, U of every inner node.
QUORVANTA_ALWAYS_INLINE void upPass(const BlockInput& in, std::size_t c) {
    int32_t* counts = in.counts + c * B;
    for (std::size_t i = 0; i < in.innerCount; ++i) {
        const int p = in.order[i];
        for (int child : {in.lefts[p], in.rights[p]}) {
            double* x = xOf(in, child, c);
            if (child < in.taxa) {
                fromTable(in.tipX + (std::size_t(child) * in.classes + c) * 64,
                          in.codes + std::size_t(child) * B, x);
            } else {
                matrixTimes(matrixOf(in.matrices, in, child, c), uOf(in, child, c), x);
            }
        }
        double* up = uOf(in, p, c);
        if (product(xOf(in, in.lefts[p], c), xOf(in, in.rights[p], c), up, counts)) {
            repair(up, counts);
        }
    }
}

// Per pattern, the posterior weight of each class times the pattern's count, over the
// likelihood: gamma_c = w_c L_c / L with L = sum over c of w_c L_c + the invariable class. The
// classes' values are compared as MixtureTreeLikelihood does: with an invariable part at their
// true size, else relative to the class with the fewest rescalings. Returns whether a counted
// pattern is impossible (L = 0, or not finite).
QUORVANTA_ALWAYS_INLINE bool classWeights(const BlockInput& in) {
    const std::size_t classes = in.classes;
    const double* root = nullptr;
    for (std::size_t c = 0; c < classes; ++c) {
        root = uOf(in, in.root, c);
        double* s = in.sums + c * B;
        const double* pi = in.frequencies;
        for (std::size_t k = 0; k < B; ++k) {
            s[k] = pi[0] * root[k] + pi[1] * root[B + k] + pi[2] * root[2 * B + k] +
                   pi[3] * root[3 * B + k];
        }
    }
    bool impossible = false;
    for (std::size_t k = 0; k < B; ++k) {
        int32_t fewest = std::numeric_limits<int32_t>::max();
        for (std::size_t c = 0; c < classes; ++c) {
            if (in.sums[c * B + k] > 0.0) fewest = std::min(fewest, in.counts[c * B + k]);
        }
        const double constant = in.invariableOf[in.common[k]];
        const int32_t shift =
            constant > 0.0 || fewest == std::numeric_limits<int32_t>::max() ? 0 : fewest;
        double total = 0.0;
        for (std::size_t c = 0; c < classes; ++c) {
            const int32_t steps = in.counts[c * B + k] - shift;
            const double term = in.classWeights[c] * in.sums[c * B + k];
            const double t = steps == 0 ? term : std::ldexp(term, -256 * steps);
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

// The pre-order pass of one class: at every inner node p (parents first) the children's D, the
// ratio w gamma / z (zero where the class has no weight, so that a class of likelihood 0 adds
// nothing rather than 0/0), each child's terms D . P' U into its lanes, and an inner child's O.
QUORVANTA_ALWAYS_INLINE void downPass(const BlockInput& in, std::size_t c) {
    const double* gamma = in.gamma + c * B;
    double* __restrict ratio = in.ratio;
    for (std::size_t i = in.innerCount; i-- > 0;) {
        const int p = in.order[i];
        const int l = in.lefts[p], r = in.rights[p];
        const double* __restrict op = p == in.root ? in.rootO : in.o + std::size_t(p - in.taxa) * 4 * B;
        const double* __restrict xl = xOf(in, l, c);
        const double* __restrict xr = xOf(in, r, c);
        double* __restrict dl = in.dLeft;
        double* __restrict dr = in.dRight;
        for (std::size_t k = 0; k < B; ++k) {
            double z = 0.0;
            for (std::size_t j = 0; j < 4; ++j) {
                const double o = op[j * B + k];
                const double a = o * xr[j * B + k];
                dl[j * B + k] = a;
                dr[j * B + k] = o * xl[j * B + k];
                z += a * xl[j * B + k];
            }
            const double g = gamma[k];
            ratio[k] = g > 0.0 ? g / z : 0.0;
        }
        for (int side = 0; side < 2; ++side) {
            const int v = side == 0 ? l : r;
            const double* __restrict d = side == 0 ? dl : dr;
            double* __restrict lane = in.lanes + std::size_t(v) * B;
            if (v < in.taxa) {
                const double* table = in.tipY + (std::size_t(v) * in.classes + c) * 64;
                const int32_t* code = in.codes + std::size_t(v) * B;
                for (std::size_t k = 0; k < B; ++k) {
                    const double* t = table + 4 * code[k];
                    const double num = d[k] * t[0] + d[B + k] * t[1] + d[2 * B + k] * t[2] +
                                       d[3 * B + k] * t[3];
                    lane[k] += ratio[k] * num;
                }
                continue;
            }
            const double* m = matrixOf(in.derivatives, in, v, c);
            const double* __restrict uv = uOf(in, v, c);
            const double m0 = m[0], m1 = m[1], m2 = m[2], m3 = m[3], m4 = m[4], m5 = m[5],
                         m6 = m[6], m7 = m[7], m8 = m[8], m9 = m[9], m10 = m[10], m11 = m[11],
                         m12 = m[12], m13 = m[13], m14 = m[14], m15 = m[15];
            for (std::size_t k = 0; k < B; ++k) {
                const double a = uv[k], b = uv[B + k], cc = uv[2 * B + k], e = uv[3 * B + k];
                const double y0 = m0 * a + m1 * b + m2 * cc + m3 * e;
                const double y1 = m4 * a + m5 * b + m6 * cc + m7 * e;
                const double y2 = m8 * a + m9 * b + m10 * cc + m11 * e;
                const double y3 = m12 * a + m13 * b + m14 * cc + m15 * e;
                const double num = d[k] * y0 + d[B + k] * y1 + d[2 * B + k] * y2 + d[3 * B + k] * y3;
                lane[k] += ratio[k] * num;
            }
            // O_v = P^T D, raised like U (its factors cancel in every ratio, so none is counted).
            const double* q = matrixOf(in.matrices, in, v, c);
            const double q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3], q4 = q[4], q5 = q[5],
                         q6 = q[6], q7 = q[7], q8 = q[8], q9 = q[9], q10 = q[10], q11 = q[11],
                         q12 = q[12], q13 = q[13], q14 = q[14], q15 = q[15];
            double* __restrict ov = in.o + std::size_t(v - in.taxa) * 4 * B;
            int again = 0;
            for (std::size_t k = 0; k < B; ++k) {
                const double a = d[k], b = d[B + k], cc = d[2 * B + k], e = d[3 * B + k];
                const double o0 = q0 * a + q4 * b + q8 * cc + q12 * e;
                const double o1 = q1 * a + q5 * b + q9 * cc + q13 * e;
                const double o2 = q2 * a + q6 * b + q10 * cc + q14 * e;
                const double o3 = q3 * a + q7 * b + q11 * cc + q15 * e;
                const double mx = std::max(std::max(o0, o1), std::max(o2, o3));
                const bool low = (mx < kBelow) & (mx > 0.0);
                const double f = low ? kFactor : 1.0;
                ov[k] = o0 * f;
                ov[B + k] = o1 * f;
                ov[2 * B + k] = o2 * f;
                ov[3 * B + k] = o3 * f;
                again |= low & (mx * kFactor < kBelow);
            }
            if (again) repair(ov, nullptr);
        }
    }
}

QUORVANTA_ALWAYS_INLINE bool blockKernel(const BlockInput& in) {
    std::fill_n(in.counts, in.classes * B, 0);
    for (std::size_t c = 0; c < in.classes; ++c) upPass(in, c);
    const bool impossible = classWeights(in);
    for (std::size_t c = 0; c < in.classes; ++c) downPass(in, c);
    return impossible;
}

bool portableBlock(const BlockInput& in) { return blockKernel(in); }

#ifdef QUORVANTA_AVX2_MIXTURE_GRADIENT
__attribute__((target("avx2"))) bool avx2Block(const BlockInput& in) { return blockKernel(in); }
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
    std::size_t x, u, o, rootO, gamma, sums, dLeft, dRight, ratio, total;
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
    blocks = (patterns + B - 1) / B;
    const std::size_t padded = blocks * B;
    codes.assign(blocks * nT * B, 15);  // the padding: N, at weight 0
    weights.assign(padded, 0.0);
    commonStates.assign(padded, 15);
    for (std::size_t p = 0; p < patterns; ++p) {
        const std::size_t block = p / B, lane = p % B;
        weights[p] = data.weight(p);
        for (std::size_t j = 0; j < nT; ++j) {
            const uint8_t code = data.code(p, j);
            codes[(block * nT + j) * B + lane] = code;
            commonStates[p] &= code;
        }
    }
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
    scaleCounts.assign(classes * B, 0);
    lanes.assign(nodes * B, 0.0);
    branchDerivative.assign(nodes, 0.0);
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

bool MixtureAgeGradient::gradient(std::vector<double>& ageGradient) {
    if (!walk()) return false;
    const double rate = clockRate != nullptr ? *clockRate : 1.0;
    const int nodes = 2 * taxa - 1;
    const int root = tree->root();
    branchTables(rate);
    std::fill(lanes.begin(), lanes.end(), 0.0);

    bool impossible = false;
    if (!order.empty() && patterns > 0) {
        const std::size_t nT = static_cast<std::size_t>(taxa);
        const WorkLayout layout(std::size_t(nodes), nT - 1, classes);
        double* w = work.get();
        const double* pi = model->frequencies();
        for (std::size_t j = 0; j < 4; ++j) std::fill_n(w + layout.rootO + j * B, B, pi[j]);
        BlockInput in;
        in.taxa = taxa;
        in.root = root;
        in.classes = classes;
        in.order = order.data();
        in.innerCount = order.size();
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
        in.counts = scaleCounts.data();
        in.lanes = lanes.data();
        const BlockFunction block = chosenBlock();
        for (std::size_t k = 0; k < blocks; ++k) {
            in.codes = codes.data() + k * nT * B;
            in.weights = weights.data() + k * B;
            in.common = commonStates.data() + k * B;
            impossible |= block(in);
        }
    }

    // dlnL/db_v from the lanes (added in a fixed order), then the ages and the clock rate.
    bool finite = !impossible;
    double byRate = 0.0;
    for (int v = 0; v < nodes; ++v) {
        double total = 0.0;
        if (v != root) {
            const double* lane = lanes.data() + std::size_t(v) * B;
            for (std::size_t k = 0; k < B; ++k) total += lane[k];
        }
        branchDerivative[v] = total;
        finite = finite && std::isfinite(total);
        byRate += spans[v] * total;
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
