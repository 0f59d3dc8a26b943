#ifndef QUORVANTA_DISTRIBUTIONS_PUREBIRTHPROCESS_H
#define QUORVANTA_DISTRIBUTIONS_PUREBIRTHPROCESS_H

#include <string>
#include <vector>

class RandomNumberGenerator;
class Tree;

// The prior on the tree: every branch gets an independent exponential density at the birth
// rate lambda, so a tree with 2n - 1 nodes has the log density (2n - 2) ln lambda - lambda T, with
// T the sum of its branch lengths. The terms are added one node at a time in node-list order.
//
// rv simulates a time tree for the taxon names under a pure-birth (Yule) process at lambda.
// The birth rate and the attached tree are read through non-owning pointers at every call.
class PureBirthProcess {
  public:
    PureBirthProcess(const std::vector<std::string>& names, const double* rate);
    virtual ~PureBirthProcess();

    void setValue(const Tree* t);
    // NaN with no tree attached or a negative rate; minus infinity for rate 0 (with a branch).
    double lnProbability() const;
    // A new tree owned by the caller. For N >= 2 names it uses exactly 3N - 2 draws: a waiting
    // time and a lineage for each of the N - 2 splits, two for placing the present in the next
    // waiting interval, and one per name. With fewer than two names the tree still has two tips,
    // and the names go to tips chosen at random.
    Tree* rv(RandomNumberGenerator* rng);

  private:
    std::vector<std::string> taxonNames;
    const double* birthRate;
    const Tree* value;
};

#endif
