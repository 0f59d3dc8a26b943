#include "substitution/AttachmentLikelihood.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "data/Alignment.h"
#include "data/SitePatterns.h"
#include "substitution/SiteModel.h"
#include "substitution/SubstitutionModel.h"
#include "tree/TimeTree.h"

namespace {

constexpr std::size_t B = AttachmentLikelihood::kBlock;
constexpr double kBelow = 0x1p-256, kFactor = 0x1p256;
const double kStepLog = 256.0 * std::log(2.0);

// out = P in for every lane (P row-major: out_i = sum_j P(i -> j) in_j), the vectors stored state
// by state ([4][kBlock]), so each loop runs over the lanes with the same operations.
void times(const double* p, const double* in, double* out) {
    for (int i = 0; i < 4; ++i) {
        const double p0 = p[4 * i], p1 = p[4 * i + 1], p2 = p[4 * i + 2], p3 = p[4 * i + 3];
        double* o = out + i * B;
        for (std::size_t l = 0; l < B; ++l) {
            o[l] = p0 * in[l] + p1 * in[B + l] + p2 * in[2 * B + l] + p3 * in[3 * B + l];
        }
    }
}

// out = P^T in: out_a = sum_b in_b P(b -> a), the step from a node's outside vector down a branch.
void transposedTimes(const double* p, const double* in, double* out) {
    for (int a = 0; a < 4; ++a) {
        const double p0 = p[a], p1 = p[4 + a], p2 = p[8 + a], p3 = p[12 + a];
        double* o = out + a * B;
        for (std::size_t l = 0; l < B; ++l) {
            o[l] = p0 * in[l] + p1 * in[B + l] + p2 * in[2 * B + l] + p3 * in[3 * B + l];
        }
    }
}

// Under Jukes-Cantor P = c J + e I (c = P(i -> j), i != j; e = P(i -> i) - c), so P x = c S + e x
// with S the sum of x's entries: a third of the general product's work. P is symmetric, so it
// also stands for P^T.
void jukesCantorTimes(const double* p, const double* in, double* out) {
    const double c = p[1], e = p[0] - p[1];
    for (std::size_t l = 0; l < B; ++l) {
        const double sum = in[l] + in[B + l] + in[2 * B + l] + in[3 * B + l];
        const double shared = c * sum;
        for (int i = 0; i < 4; ++i) out[i * B + l] = shared + e * in[i * B + l];
    }
}

// A tip's X: the row sums of P over the states its character admits, from a table of the 16
// kinds ([16][4]).
void fromTable(const double* table, const int32_t* codes, double* out) {
    for (std::size_t l = 0; l < B; ++l) {
        const double* row = table + 4 * codes[l];
        for (int i = 0; i < 4; ++i) out[i * B + l] = row[i];
    }
}

void tableOf(const double* p, double* table) {
    for (int code = 0; code < 16; ++code) {
        for (int i = 0; i < 4; ++i) {
            double sum = 0.0;
            for (int j = 0; j < 4; ++j) {
                if ((code >> j) & 1) sum += p[4 * i + j];
            }
            table[4 * code + i] = sum;
        }
    }
}

// Rescales the classes' vectors of one node lane by lane where their largest entry is below
// 2^-256 (and not 0), counting the steps. The largest entries are found with the lanes in the
// inner loop; lanes that need a step are rare and taken one by one.
void rescale(double* v, std::size_t classes, int32_t* steps) {
    double largest[B];
    std::copy_n(v, B, largest);
    for (std::size_t row = 1; row < classes * 4; ++row) {
        const double* __restrict r = v + row * B;
        for (std::size_t l = 0; l < B; ++l) largest[l] = r[l] > largest[l] ? r[l] : largest[l];
    }
    int below = 0;
    for (std::size_t l = 0; l < B; ++l) below |= largest[l] < kBelow ? 1 : 0;
    if (below == 0) return;
    for (std::size_t l = 0; l < B; ++l) {
        while (largest[l] > 0.0 && largest[l] < kBelow) {
            for (std::size_t row = 0; row < classes * 4; ++row) v[row * B + l] *= kFactor;
            largest[l] *= kFactor;
            ++steps[l];
        }
    }
}

// ln x for each lane, to about 1e-12 absolute: x = m 2^e with m in [sqrt(1/2), sqrt(2)), and
// ln m = 2 atanh(s) = 2 (s + s^3/3 + ... + s^13/13) with s = (m - 1)/(m + 1), |s| < 0.172 (the
// next term is below 5e-13). The same operations in every lane, so the loop is vectorised,
// where std::log is a call per lane; a value below the smallest normal double (0 where a
// pattern is impossible) is left to std::log.
void logs(const double* in, double* out) {
    const double ln2 = 0.6931471805599453;
    const double sqrt2 = 1.4142135623730951;
    // The exponent and the mantissa by their bits, as doubles: 2^52 + the exponent's field, and
    // the fraction with the exponent of 1. Integer shifts and masks and double arithmetic only,
    // so that every loop is vectorised.
    uint64_t bits[B], exponentBits[B], mantissaBits[B];
    std::memcpy(bits, in, sizeof bits);
    for (std::size_t l = 0; l < B; ++l) {
        exponentBits[l] = (bits[l] >> 52) | 0x4330000000000000ull;
        mantissaBits[l] = (bits[l] & 0xfffffffffffffull) | 0x3ff0000000000000ull;
    }
    double exponent[B], mantissa[B];
    std::memcpy(exponent, exponentBits, sizeof exponent);
    std::memcpy(mantissa, mantissaBits, sizeof mantissa);
    for (std::size_t l = 0; l < B; ++l) {
        const double m = mantissa[l];
        const bool high = m > sqrt2;
        const double mm = m * (high ? 0.5 : 1.0);
        const double e = exponent[l] - (4503599627370496.0 + 1023.0) + (high ? 1.0 : 0.0);
        const double t = (mm - 1.0) / (mm + 1.0), t2 = t * t;
        const double series =
            2.0 + t2 * (2.0 / 3 + t2 * (2.0 / 5 + t2 * (2.0 / 7 + t2 * (2.0 / 9 + t2 * (2.0 / 11 +
                                                                              t2 * (2.0 / 13))))));
        out[l] = e * ln2 + t * series;
    }
    for (std::size_t l = 0; l < B; ++l) {
        if (!(in[l] >= 0x1p-1022)) out[l] = std::log(in[l]);
    }
}

// R's structure around v: up (parents) and kids (children), with p = parent(v) taken out and
// v's sibling hung from p's parent in p's place. False when v or p is the root.
bool restOf(const TimeTree& tree, int v, std::vector<int>& up, std::vector<int>& kids) {
    const int root = tree.root();
    if (v == root || tree.parent(v) < 0 || tree.parent(v) == root) return false;
    const int nodes = tree.numberOfNodes();
    up.assign(nodes, -1);
    kids.assign(2 * std::size_t(nodes), -1);
    for (int y = 0; y < nodes; ++y) {
        up[y] = tree.parent(y);
        if (!tree.isTip(y)) {
            kids[2 * y] = tree.left(y);
            kids[2 * y + 1] = tree.right(y);
        }
    }
    const int p = tree.parent(v), s = tree.sibling(v), g = tree.parent(p);
    kids[2 * g + (kids[2 * g] == p ? 0 : 1)] = s;
    up[s] = g;
    return true;
}

// The nodes of R older than h, parents first, and the branches below them that cross h.
void topAndCandidates(const TimeTree& tree, const std::vector<int>& kids, double h,
                      std::vector<int>& stack, std::vector<int>& top, std::vector<int>& found) {
    top.clear();
    found.clear();
    stack.clear();
    stack.push_back(tree.root());
    while (!stack.empty()) {
        const int y = stack.back();
        stack.pop_back();
        top.push_back(y);
        const int l = kids[2 * y], r = kids[2 * y + 1];
        for (int x : {l, r}) {
            if (tree.age(x) < h) found.push_back(x);
        }
        if (tree.age(r) > h) stack.push_back(r);
        if (tree.age(l) > h) stack.push_back(l);
    }
}

}  // namespace

AttachmentLikelihood::AttachmentLikelihood(const Alignment* a, const double* cr,
                                           const SubstitutionModel* m, const SiteModel* sm)
    : clockRate(cr), model(m), sites(sm), jukesCantorModel(SubstitutionModel::Family::kJC) {
    if (a == nullptr || a->getNumberOfTaxa() == 0) return;
    taxa = static_cast<int>(a->getNumberOfTaxa());
    const SitePatterns data(*a);
    patterns = data.count();
    blocks = data.inBlocks(B, codes, weights, &common);
}

AttachmentLikelihood::~AttachmentLikelihood() = default;

void AttachmentLikelihood::candidatesOf(const TimeTree& tree, int v, std::vector<int>& out) {
    out.clear();
    std::vector<int> up, kids, stack, top;
    if (!restOf(tree, v, up, kids)) return;
    topAndCandidates(tree, kids, tree.age(tree.parent(v)), stack, top, out);
}

void AttachmentLikelihood::prepare(const TimeTree& tree, int v) {
    const int nodes = tree.numberOfNodes();
    const int p = tree.parent(v);
    pruned = v;
    height = tree.age(p);
    topAndCandidates(tree, kids, height, stack, top, found);

    // Children-first orders of R's inner nodes and of v's subtree's.
    auto innerBelow = [&](int from, std::vector<int>& out) {
        out.clear();
        stack.clear();
        stack.push_back(from);
        while (!stack.empty()) {
            const int y = stack.back();
            stack.pop_back();
            if (tree.isTip(y)) continue;
            out.push_back(y);
            stack.push_back(kids[2 * y]);
            stack.push_back(kids[2 * y + 1]);
        }
        std::reverse(out.begin(), out.end());
    };
    innerBelow(tree.root(), restInner);
    innerBelow(v, subtreeInner);

    classes = 1;
    classRates[0] = 1.0;
    classWeights[0] = 1.0;
    double invariable = 0.0;
    if (sites != nullptr) {
        classes = static_cast<std::size_t>(sites->categoryCount());
        std::copy_n(sites->rates(), classes, classRates);
        std::copy_n(sites->weights(), classes, classWeights);
        invariable = sites->invariableWeight();
    }
    // Plain Jukes-Cantor is the model's Jukes-Cantor family (equal frequencies, closed form).
    const SubstitutionModel& q = model != nullptr ? *model : jukesCantorModel;
    std::copy_n(q.frequencies(), 4, frequencies);
    for (int set = 0; set < 16; ++set) {
        double sum = 0.0;
        for (int j = 0; j < 4; ++j) {
            if ((set >> j) & 1) sum += frequencies[j];
        }
        invariableOf[set] = invariable * sum;
    }

    const double rate = clockRate != nullptr ? *clockRate : 1.0;
    auto matrix = [&](double span, std::size_t c, double* out) {
        q.transitionProbabilities(rate * span * classRates[c], out);
    };
    const std::size_t n = static_cast<std::size_t>(nodes);
    branchP.resize(n * classes * 16);
    tipTable.resize(std::size_t(taxa) * classes * 64);
    // Every branch of R and of v's subtree (up[] holds the parents of both; p's children and
    // p itself are not read).
    for (int y = 0; y < nodes; ++y) {
        if (y == p || y == v || up[y] < 0) continue;
        for (std::size_t c = 0; c < classes; ++c) {
            double* m = branchP.data() + (std::size_t(y) * classes + c) * 16;
            matrix(tree.age(up[y]) - tree.age(y), c, m);
            if (tree.isTip(y)) tableOf(m, tipTable.data() + (std::size_t(y) * classes + c) * 64);
        }
    }
    prunedP.resize(classes * 16);
    prunedTable.resize(classes * 64);
    for (std::size_t c = 0; c < classes; ++c) {
        matrix(height - tree.age(v), c, prunedP.data() + c * 16);
        if (tree.isTip(v)) tableOf(prunedP.data() + c * 16, prunedTable.data() + c * 64);
    }
    const std::size_t k = found.size();
    aboveP.resize(k * classes * 16);
    belowP.resize(k * classes * 16);
    belowTable.resize(k * classes * 64);
    for (std::size_t i = 0; i < k; ++i) {
        const int x = found[i];
        for (std::size_t c = 0; c < classes; ++c) {
            const std::size_t at = i * classes + c;
            matrix(tree.age(up[x]) - height, c, aboveP.data() + at * 16);
            matrix(height - tree.age(x), c, belowP.data() + at * 16);
            if (tree.isTip(x)) tableOf(belowP.data() + at * 16, belowTable.data() + at * 64);
        }
    }

    const std::size_t vec = classes * 4 * B;
    u.resize(n * vec);
    x.resize(n * vec);
    f.resize(n * vec);
    g.resize(vec);
    c.resize(vec);
    scratch.resize(2 * 4 * B);
    uSteps.resize(n * B);
    fSteps.resize(n * B);
    gSteps.resize(B);
    lanes.assign(k * B, 0.0);
}

void AttachmentLikelihood::block(std::size_t k) {
    const std::size_t vec = classes * 4 * B;
    const int32_t* blockCodes = codes.data() + k * std::size_t(taxa) * B;
    auto uOf = [&](int y) { return u.data() + std::size_t(y) * vec; };
    auto xOf = [&](int y) { return x.data() + std::size_t(y) * vec; };
    auto fOf = [&](int y) { return f.data() + std::size_t(y) * vec; };
    auto stepsOf = [&](std::vector<int32_t>& s, int y) { return s.data() + std::size_t(y) * B; };
    const bool plain = model == nullptr;
    auto mul = [plain](const double* p, const double* in, double* out) {
        if (plain) {
            jukesCantorTimes(p, in, out);
        } else {
            times(p, in, out);
        }
    };
    auto mulT = [plain](const double* p, const double* in, double* out) {
        if (plain) {
            jukesCantorTimes(p, in, out);
        } else {
            transposedTimes(p, in, out);
        }
    };

    // X of a node's branch, from its table (a tip) or its U.
    auto branchX = [&](int y) {
        for (std::size_t cl = 0; cl < classes; ++cl) {
            const std::size_t at = std::size_t(y) * classes + cl;
            if (y < taxa) {
                fromTable(tipTable.data() + at * 64, blockCodes + std::size_t(y) * B,
                          xOf(y) + cl * 4 * B);
            } else {
                mul(branchP.data() + at * 16, uOf(y) + cl * 4 * B, xOf(y) + cl * 4 * B);
            }
        }
    };
    auto tipSteps = [&](int y) { std::fill_n(stepsOf(uSteps, y), B, 0); };
    // U of an inner node from its children's X.
    auto inside = [&](int y) {
        const int l = kids[2 * y], r = kids[2 * y + 1];
        for (int ch : {l, r}) {
            if (ch < taxa) tipSteps(ch);
            branchX(ch);
        }
        const double* a = xOf(l);
        const double* b = xOf(r);
        double* out = uOf(y);
        for (std::size_t i = 0; i < vec; ++i) out[i] = a[i] * b[i];
        int32_t* s = stepsOf(uSteps, y);
        const int32_t* sl = stepsOf(uSteps, l);
        const int32_t* sr = stepsOf(uSteps, r);
        for (std::size_t lane = 0; lane < B; ++lane) s[lane] = sl[lane] + sr[lane];
        rescale(out, classes, s);
    };

    // v's subtree, then C = P(h - age(v)) U_v.
    for (int y : subtreeInner) inside(y);
    const int v = pruned;
    if (v < taxa) tipSteps(v);
    for (std::size_t cl = 0; cl < classes; ++cl) {
        if (v < taxa) {
            fromTable(prunedTable.data() + cl * 64, blockCodes + std::size_t(v) * B,
                      c.data() + cl * 4 * B);
        } else {
            mul(prunedP.data() + cl * 16, uOf(v) + cl * 4 * B, c.data() + cl * 4 * B);
        }
    }
    const int32_t* cSteps = stepsOf(uSteps, v);

    // R's inside vectors.
    for (int y : restInner) inside(y);

    // Down from the root through the nodes older than h; at each branch that crosses h, the
    // candidate's likelihood.
    const int root = top.front();
    for (std::size_t cl = 0; cl < classes; ++cl) {
        for (int i = 0; i < 4; ++i) std::fill_n(fOf(root) + (cl * 4 + i) * B, B, frequencies[i]);
    }
    std::fill_n(stepsOf(fSteps, root), B, 0);
    const double* w = weights.data() + k * B;
    const uint8_t* constant = common.data() + k * B;
    const bool invariable = invariableOf[15] > 0.0;
    std::size_t candidate = 0;
    double* above = scratch.data();
    double* below = scratch.data() + 4 * B;
    double variable[B];
    int32_t steps[B];
    for (int y : top) {
        const int l = kids[2 * y], r = kids[2 * y + 1];
        for (int side = 0; side < 2; ++side) {
            const int ch = side == 0 ? l : r, sib = side == 0 ? r : l;
            const bool crosses = ages[ch] < height;
            if (!crosses && !(ages[ch] > height)) continue;  // at h exactly: neither
            // G = F_y o X_sib, the outside vector at the top of ch's branch.
            const double* fy = fOf(y);
            const double* xs = xOf(sib);
            for (std::size_t i = 0; i < vec; ++i) g[i] = fy[i] * xs[i];
            const int32_t* fs = stepsOf(fSteps, y);
            const int32_t* ss = stepsOf(uSteps, sib);
            for (std::size_t lane = 0; lane < B; ++lane) gSteps[lane] = fs[lane] + ss[lane];
            // Both factors may be near 2^-256, and a place's likelihood multiplies G by two more.
            rescale(g.data(), classes, gSteps.data());
            if (!crosses) {
                double* out = fOf(ch);
                for (std::size_t cl = 0; cl < classes; ++cl) {
                    mulT(branchP.data() + (std::size_t(ch) * classes + cl) * 16,
                                    g.data() + cl * 4 * B, out + cl * 4 * B);
                }
                int32_t* s = stepsOf(fSteps, ch);
                std::copy_n(gSteps.data(), B, s);
                rescale(out, classes, s);
                continue;
            }
            // The candidate: A = P(age(y) - h)^T G, B = P(h - age(ch)) U_ch, and per class
            // A . (B o C), weighted by the class's weight.
            std::fill_n(variable, B, 0.0);
            for (std::size_t cl = 0; cl < classes; ++cl) {
                const std::size_t at = candidate * classes + cl;
                mulT(aboveP.data() + at * 16, g.data() + cl * 4 * B, above);
                if (ch < taxa) {
                    fromTable(belowTable.data() + at * 64, blockCodes + std::size_t(ch) * B,
                              below);
                } else {
                    mul(belowP.data() + at * 16, uOf(ch) + cl * 4 * B, below);
                }
                const double* cc = c.data() + cl * 4 * B;
                const double weight = classWeights[cl];
                double dot[B] = {};
                for (int i = 0; i < 4; ++i) {
                    const double* a = above + i * B;
                    const double* b = below + i * B;
                    const double* d = cc + i * B;
                    for (std::size_t lane = 0; lane < B; ++lane) dot[lane] += a[lane] * b[lane] * d[lane];
                }
                for (std::size_t lane = 0; lane < B; ++lane) variable[lane] += weight * dot[lane];
            }
            const int32_t* sc = stepsOf(uSteps, ch);
            for (std::size_t lane = 0; lane < B; ++lane) {
                steps[lane] = gSteps[lane] + sc[lane] + cSteps[lane];
            }
            double* sums = lanes.data() + candidate * B;
            double value[B];
            logs(variable, value);
            for (std::size_t lane = 0; lane < B; ++lane) {
                value[lane] -= steps[lane] * kStepLog;
            }
            if (invariable) {
                for (std::size_t lane = 0; lane < B; ++lane) {
                    const double invariant = invariableOf[constant[lane]];
                    if (!(invariant > 0.0)) continue;
                    const double li = std::log(invariant);
                    const double m = std::max(value[lane], li);
                    value[lane] = m + std::log(std::exp(value[lane] - m) + std::exp(li - m));
                }
            }
            for (std::size_t lane = 0; lane < B; ++lane) {
                if (w[lane] != 0.0) sums[lane] += w[lane] * value[lane];
            }
            ++candidate;
        }
    }
}

bool AttachmentLikelihood::attachments(const TimeTree& tree, int v, std::vector<int>& candidates,
                                       std::vector<double>& lnL) {
    candidates.clear();
    lnL.clear();
    if (!restOf(tree, v, up, kids)) return false;
    if (patterns == 0) {
        // No data: every place is as likely as every other.
        topAndCandidates(tree, kids, tree.age(tree.parent(v)), stack, top, candidates);
        lnL.assign(candidates.size(), 0.0);
        return true;
    }
    if (tree.numberOfTips() != taxa) return false;
    const int nodes = tree.numberOfNodes();
    ages.resize(std::size_t(nodes));
    for (int y = 0; y < nodes; ++y) ages[y] = tree.age(y);
    prepare(tree, v);
    for (std::size_t k = 0; k < blocks; ++k) block(k);
    candidates = found;
    lnL.assign(found.size(), 0.0);
    for (std::size_t i = 0; i < found.size(); ++i) {
        double total = 0.0;
        const double* lane = lanes.data() + i * B;
        for (std::size_t l = 0; l < B; ++l) total += lane[l];
        lnL[i] = total;
    }
    return true;
}
