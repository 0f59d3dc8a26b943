#include "moves/HamiltonianAgeMove.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "distributions/BirthDeathProcess.h"
#include "moves/ReplayableRandom.h"
#include "priors/PriorDistribution.h"
#include "substitution/AgeGradient.h"
#include "substitution/MixtureAgeGradient.h"
#include "substitution/SiteModel.h"
#include "substitution/SubstitutionModel.h"

namespace {
constexpr double kFirstWindow = 50.0;
// The variance estimate of a window of k samples is shrunk towards kShrinkTarget with weight
// kShrink / (k + kShrink), so that a short window cannot set a mass of zero.
constexpr double kShrink = 5.0;
constexpr double kShrinkTarget = 1e-3;
constexpr double kStartInverseMass = 1e-2;
constexpr double kMinimumSamples = 10.0;  // of a clade in a window, for an estimate of its own
constexpr std::size_t kTipsPerWord = 32;
constexpr std::size_t kCladeRecord = 5;  // estimated, M^-1, count, mean, squares; then the words
constexpr double kStartStep = 0.1;
}  // namespace

HamiltonianAgeMove::HamiltonianAgeMove(double weight, TimeTree* t, const Alignment* alignment,
                                       const double* lambda, const double* mu, int leapfrog,
                                       const SubstitutionModel* m, const SiteModel* sm)
    : Move("hamiltonian", weight, kStartStep, true),
      tree(t),
      birthRate(lambda),
      clockRate(mu),
      model(m != nullptr && sm != nullptr ? m : nullptr),
      sites(m != nullptr && sm != nullptr ? sm : nullptr),
      steps(leapfrog < 1 ? 1 : leapfrog),
      burninSteps(steps),
      unknownInverseMass(kStartInverseMass),
      windowLength(kFirstWindow) {
    const std::size_t nodes = static_cast<std::size_t>(tree->numberOfNodes());
    for (auto* v : {&oldAges, &eta, &momentum, &grad, &ageGrad, &total}) v->assign(nodes, 0.0);
    invMass.assign(nodes, kStartInverseMass);
    const std::size_t tips = static_cast<std::size_t>(tree->numberOfTips());
    cladeWords = (tips + kTipsPerWord - 1) / kTipsPerWord;
    cladeBits.assign(nodes * cladeWords, 0);
    for (std::size_t t = 0; t < tips; ++t) {
        cladeBits[t * cladeWords + t / kTipsPerWord] = uint32_t{1} << (t % kTipsPerWord);
    }
    key.resize(cladeWords);
    if (model != nullptr) {
        mixture = std::make_unique<MixtureAgeGradient>(t, alignment, mu, model, sites);
    } else {
        likelihood = std::make_unique<AgeGradient>(t, alignment, mu);
    }
    describeProcess(process);
    for (Cached& c : cache) c.process = process;
    preorder.reserve(nodes);
    postorder.reserve(nodes);
}

HamiltonianAgeMove::~HamiltonianAgeMove() = default;

double HamiltonianAgeMove::olderChildAge(int v) const {
    return std::max(tree->age(tree->left(v)), tree->age(tree->right(v)));
}

int HamiltonianAgeMove::olderChild(int v) const {
    const int l = tree->left(v), r = tree->right(v);
    return tree->age(l) >= tree->age(r) ? l : r;
}

bool HamiltonianAgeMove::toCoordinates() {
    // Every parent before its children: the reverse of a post-order, tips left out.
    if (!tree->checkedPostOrder(postorder, walkStack, walkSeen)) return false;
    preorder.clear();
    for (std::size_t i = postorder.size(); i-- > 0;) {
        const int v = postorder[i];
        if (tree->isTip(v)) {
            if (tree->age(v) != 0.0) return false;
        } else {
            preorder.push_back(v);
        }
    }
    for (int v : preorder) {
        const double gap = tree->age(v) - olderChildAge(v);
        if (!(gap > 0.0 && gap < INFINITY)) return false;
        eta[v] = std::log(gap);
    }
    return true;
}

bool HamiltonianAgeMove::toAges() {
    for (std::size_t i = preorder.size(); i-- > 0;) {  // children first
        const int v = preorder[i];
        const double a = olderChildAge(v) + std::exp(eta[v]);
        if (!(a < INFINITY)) return false;
        tree->setAge(v, a);
    }
    return true;
}

void HamiltonianAgeMove::describeModel(const double* clockRate, const SubstitutionModel* model,
                                       const SiteModel* sites, std::vector<double>& out) {
    out.push_back(clockRate ? *clockRate : 1.0);
    if (model == nullptr) return;
    out.insert(out.end(), model->exchangeabilities(), model->exchangeabilities() + 6);
    out.insert(out.end(), model->frequencies(), model->frequencies() + 4);
    out.push_back(sites->invariableWeight());
    const int classes = sites->categoryCount();
    out.insert(out.end(), sites->rates(), sites->rates() + classes);
    out.insert(out.end(), sites->weights(), sites->weights() + classes);
}

void HamiltonianAgeMove::describeProcess(std::vector<double>& out) const {
    out.clear();
    describeModel(clockRate, model, sites, out);
    for (const Partition& p : partitions) describeModel(p.clockRate, p.model, p.sites, out);
}

void HamiltonianAgeMove::addCalibration(const std::vector<int>& tips,
                                        const PriorDistribution* density) {
    Calibration c{std::vector<uint32_t>(cladeWords, 0), density};
    for (int t : tips) {
        c.bits[static_cast<std::size_t>(t) / kTipsPerWord] |= uint32_t{1} << (t % kTipsPerWord);
    }
    calibrations.push_back(std::move(c));
}

void HamiltonianAgeMove::addPartition(const Alignment* alignment, const double* rate,
                                      const SubstitutionModel* m, const SiteModel* sm) {
    Partition p{rate, m != nullptr && sm != nullptr ? m : nullptr,
                m != nullptr && sm != nullptr ? sm : nullptr, nullptr, nullptr};
    if (p.model != nullptr) {
        p.mixture = std::make_unique<MixtureAgeGradient>(tree, alignment, rate, p.model, p.sites);
    } else {
        p.likelihood = std::make_unique<AgeGradient>(tree, alignment, rate);
    }
    partitions.push_back(std::move(p));
    describeProcess(process);
    for (Cached& c : cache) c.process = process;
}

bool HamiltonianAgeMove::likelihoodGradient(Point point) {
    // The chain is left either where the last proposal started (rejected) or where it ended
    // (accepted), so both are kept; a start that equals one of them, bit for bit, takes its
    // gradient instead of computing it again.
    describeProcess(process);
    if (point == Point::kStart) {
        for (int k = 0; k < 2; ++k) {
            const Cached& c = cache[k];
            if (c.valid && c.process == process && c.tree == *tree) {
                if (k == 1) std::swap(cache[0], cache[1]);
                ageGrad = cache[0].gradient;
                return true;
            }
        }
    }
    if (!(mixture ? mixture->gradient(ageGrad) : likelihood->fastGradient(ageGrad))) return false;
    for (Partition& p : partitions) {
        if (!(p.mixture ? p.mixture->gradient(partitionGrad)
                        : p.likelihood->fastGradient(partitionGrad))) {
            return false;
        }
        for (std::size_t v = 0; v < ageGrad.size(); ++v) ageGrad[v] += partitionGrad[v];
    }
    if (point != Point::kMiddle) {
        Cached& slot = cache[point == Point::kStart ? 0 : 1];
        slot.valid = true;
        slot.process = process;
        slot.tree = *tree;
        slot.gradient = ageGrad;
    }
    return true;
}

void HamiltonianAgeMove::useBirthDeath(const double* a, double rho) {
    turnover = a;
    samplingProportion = rho;
}

bool HamiltonianAgeMove::gradientAtTree(Point point) {
    if (!likelihoodGradient(point)) return false;
    const double lambda = *birthRate;
    const int root = tree->root();
    if (turnover != nullptr) {
        // The birth-death prior's own d/dt per node, in the place of -lambda (2 at the root).
        const BirthDeathProcess process(lambda, *turnover, samplingProportion);
        for (int v : preorder) ageGrad[v] += process.dLnDensity(tree->age(v), v == root);
    }
    // Each calibration at its tips' ancestor: the first node, children first, whose clade holds
    // them all (the clades are those of the trajectory's topology, found at its start).
    for (const Calibration& c : calibrations) {
        for (std::size_t i = preorder.size(); i-- > 0;) {
            const int v = preorder[i];
            const uint32_t* bits = &cladeBits[static_cast<std::size_t>(v) * cladeWords];
            bool holds = true;
            for (std::size_t w = 0; w < cladeWords && holds; ++w) {
                holds = (bits[w] & c.bits[w]) == c.bits[w];
            }
            if (!holds) continue;
            const double d = c.density->dLnDensity(tree->age(v));
            if (std::isfinite(d)) ageGrad[v] += d;
            break;
        }
    }
    const double yule = turnover != nullptr ? 0.0 : lambda;
    // eta_v moves v and every ancestor reached from it through older children, all by the same
    // amount: parents first, a node's total is its own d/dt (likelihood and tree prior) plus its
    // parent's total when it is the parent's older child. Then d/d eta_v = gap_v * total_v + 1,
    // the 1 from the Jacobian's sum of the etas.
    for (int v : preorder) {
        double g = ageGrad[v] - yule * (v == root ? 2.0 : 1.0);
        if (v != root && olderChild(tree->parent(v)) == v) g += total[tree->parent(v)];
        total[v] = g;
        const double d = (tree->age(v) - olderChildAge(v)) * g + 1.0;
        if (!std::isfinite(d)) return false;
        grad[v] = d;
    }
    return true;
}

void HamiltonianAgeMove::findClades() {
    for (int v : postorder) {
        if (tree->isTip(v)) continue;  // a tip's bits are set once, by the constructor
        uint32_t* bits = &cladeBits[static_cast<std::size_t>(v) * cladeWords];
        const uint32_t* l = &cladeBits[static_cast<std::size_t>(tree->left(v)) * cladeWords];
        const uint32_t* r = &cladeBits[static_cast<std::size_t>(tree->right(v)) * cladeWords];
        for (std::size_t w = 0; w < cladeWords; ++w) bits[w] = l[w] | r[w];
    }
}

const HamiltonianAgeMove::CladeKey& HamiltonianAgeMove::cladeKey(int v) {
    const uint32_t* bits = &cladeBits[static_cast<std::size_t>(v) * cladeWords];
    key.assign(bits, bits + cladeWords);
    return key;
}

void HamiltonianAgeMove::setInverseMass() {
    for (int v : preorder) {
        const auto found = clades.find(cladeKey(v));
        invMass[v] = found != clades.end() && found->second.estimated ? found->second.inverseMass
                                                                      : unknownInverseMass;
    }
}

void HamiltonianAgeMove::observe() {
    windowCount += 1.0;
    for (int v : preorder) {
        CladeMass& c = clades[cladeKey(v)];
        c.count += 1.0;
        const double d = eta[v] - c.mean;
        c.mean += d / c.count;
        c.squares += d * (eta[v] - c.mean);
    }
    if (windowCount < windowLength) return;
    // The window is full: every clade seen often enough gets this window's estimate; a clade
    // not seen at all, or seen too rarely to have any estimate, is dropped, so that the table
    // holds the clades of the latest window only.
    std::vector<double> estimates;
    for (auto it = clades.begin(); it != clades.end();) {
        CladeMass& c = it->second;
        const double k = c.count;
        if (k >= kMinimumSamples) {
            const double variance = c.squares / (k - 1.0);
            c.inverseMass =
                (k / (k + kShrink)) * variance + kShrinkTarget * (kShrink / (k + kShrink));
            c.estimated = true;
            estimates.push_back(c.inverseMass);
        }
        if (k == 0.0 || !c.estimated) {
            it = clades.erase(it);
            continue;
        }
        c.count = c.mean = c.squares = 0.0;
        ++it;
    }
    if (!estimates.empty()) {
        const std::size_t half = estimates.size() / 2;
        std::nth_element(estimates.begin(), estimates.begin() + half, estimates.end());
        unknownInverseMass = estimates[half];
    }
    windowCount = 0.0;
    windowLength *= 2.0;
}

double HamiltonianAgeMove::propose(ReplayableRandom& random) {
    moved = false;
    if (tree->numberOfTips() < 2) return -INFINITY;
    for (int v = tree->numberOfTips(); v < tree->numberOfNodes(); ++v) oldAges[v] = tree->age(v);
    if (!toCoordinates()) return -INFINITY;
    findClades();
    if (adapting) observe();
    setInverseMass();
    // Momenta in node order, p_v = z / sqrt(M^-1_v) for a standard normal z: K = z'z / 2.
    double kineticStart = 0.0, etaStart = 0.0;
    for (int v = tree->numberOfTips(); v < tree->numberOfNodes(); ++v) {
        const double z = random.normal();
        momentum[v] = z / std::sqrt(invMass[v]);
        kineticStart += 0.5 * z * z;
        etaStart += eta[v];
    }
    if (!gradientAtTree(Point::kStart)) return -INFINITY;
    cache[1].valid = false;  // until this proposal's end is known
    moved = true;
    // The step size of this proposal is drawn from [0.8, 1.2] times the tuned one, so that no
    // trajectory length comes back in step with a period of the posterior and stalls there.
    const double e = stepSize() * (0.8 + 0.4 * random.uniform01());
    for (int l = 0; l < steps; ++l) {
        for (int v : preorder) {
            momentum[v] += 0.5 * e * grad[v];
            eta[v] += e * invMass[v] * momentum[v];
        }
        if (!toAges() || !gradientAtTree(l + 1 == steps ? Point::kEnd : Point::kMiddle)) {
            return -INFINITY;
        }
        for (int v : preorder) momentum[v] += 0.5 * e * grad[v];
    }
    double kineticEnd = 0.0, etaEnd = 0.0;
    for (int v : preorder) {
        kineticEnd += 0.5 * momentum[v] * momentum[v] * invMass[v];
        etaEnd += eta[v];
    }
    const double lnRatio = etaEnd - etaStart + kineticStart - kineticEnd;
    return std::isnan(lnRatio) ? -INFINITY : lnRatio;
}

void HamiltonianAgeMove::undo() {
    if (!moved) return;
    for (int v = tree->numberOfTips(); v < tree->numberOfNodes(); ++v) tree->setAge(v, oldAges[v]);
}

void HamiltonianAgeMove::setAdapting(bool on) {
    if (adapting && !on) {
        // L = max(L0, ceil(kTrajectory / e)), at most kMaxSteps; the weight scaled by L0 / L.
        const double e = stepSize();
        int length = burninSteps;
        if (e > 0.0 && std::isfinite(e)) {
            const double wanted = std::ceil(kTrajectory / e);
            if (wanted > length) length = wanted < kMaxSteps ? static_cast<int>(wanted) : kMaxSteps;
        }
        if (length != steps) {
            setWeight(weight() * burninSteps / length);
            steps = length;
        }
    }
    adapting = on;
}

// The tuning state: window length, samples in the window, the mass of an unknown clade, then
// per clade in key order: estimated (0 or 1), M^-1, the window's count, mean and squares, and
// the clade's words.
std::vector<double> HamiltonianAgeMove::tuningState() const {
    std::vector<double> state{windowLength, windowCount, unknownInverseMass};
    for (const auto& [bits, c] : clades) {
        state.insert(state.end(),
                     {c.estimated ? 1.0 : 0.0, c.inverseMass, c.count, c.mean, c.squares});
        for (uint32_t w : bits) state.push_back(static_cast<double>(w));
    }
    return state;
}

bool HamiltonianAgeMove::setTuningState(const std::vector<double>& state) {
    const std::size_t record = kCladeRecord + cladeWords;
    if (state.size() < 3 || (state.size() - 3) % record != 0) return false;
    std::map<CladeKey, CladeMass> read;
    for (std::size_t k = 3; k < state.size(); k += record) {
        CladeMass c;
        if (state[k] != 0.0 && state[k] != 1.0) return false;
        c.estimated = state[k] == 1.0;
        c.inverseMass = state[k + 1];
        c.count = state[k + 2];
        c.mean = state[k + 3];
        c.squares = state[k + 4];
        CladeKey bits(cladeWords);
        for (std::size_t w = 0; w < cladeWords; ++w) {
            const double x = state[k + kCladeRecord + w];
            if (!(x >= 0.0 && x <= 4294967295.0) || x != std::floor(x)) return false;
            bits[w] = static_cast<uint32_t>(x);
        }
        if (!read.emplace(std::move(bits), c).second) return false;
    }
    windowLength = state[0];
    windowCount = state[1];
    unknownInverseMass = state[2];
    clades = std::move(read);
    return true;
}
