// The memory the likelihoods keep, as the resident pages a fresh process gains: for TAXA x SITES
// simulated data, PhyloCTMC after one evaluation, TreeLikelihood after one evaluation (one
// buffer per node) and after a change of every node under store() (two buffers).
//
//     quorvanta_likelihood_memory TAXA SITES

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "data/Alignment.h"
#include "substitution/PhyloCTMC.h"
#include "substitution/RateMatrix_JC.h"
#include "substitution/TreeLikelihood.h"
#include "support/SimulatedData.h"
#include "tree/TimeTree.h"
#include "tree/Tree.h"

namespace {

double residentMegabytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0.0;
    unsigned long size = 0, resident = 0;
    const int read = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    return read == 2 ? double(resident) * double(sysconf(_SC_PAGESIZE)) / 1e6 : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: quorvanta_likelihood_memory TAXA SITES\n");
        return 2;
    }
    const std::size_t taxa = std::strtoul(argv[1], nullptr, 10);
    const std::size_t sites = std::strtoul(argv[2], nullptr, 10);
    testing_support::SimulatedData sim = testing_support::simulate(taxa, sites, 32, 1.0);
    std::unique_ptr<Tree> tree(sim.tree);
    std::unique_ptr<Alignment> alignment(sim.alignment);
    TimeTree flat;
    std::string message;
    if (!TimeTree::fromTree(*tree, alignment->getTaxonNames(), flat, message)) return 1;
    double clock = 1.0;

    const double start = residentMegabytes();
    {
        RateMatrix_JC q;
        PhyloCTMC ctmc(tree.get(), &q, &clock);
        ctmc.setValue(alignment.get());
        ctmc.lnProbability();
        std::printf("PhyloCTMC: %.1f MB\n", residentMegabytes() - start);
    }
    const double before = residentMegabytes();
    TreeLikelihood likelihood(&flat, alignment.get(), &clock);
    likelihood.lnLikelihood();
    const double one = residentMegabytes() - before;
    likelihood.store();
    clock = 1.5;
    likelihood.lnLikelihood();
    likelihood.accept();
    std::printf("TreeLikelihood: %.1f MB with one buffer per node, %.1f MB with two\n", one,
                residentMegabytes() - before);
    return 0;
}
