// TEMPORARY STUB (finite differences) until the real class lands
#ifndef QUORVANTA_SUBSTITUTION_AGEGRADIENT_H
#define QUORVANTA_SUBSTITUTION_AGEGRADIENT_H
#include <memory>
#include <vector>
#include "tree/TimeTree.h"
class Alignment;
class TreeLikelihood;
class AgeGradient {
  public:
    AgeGradient(const TimeTree* tree, const Alignment* alignment, const double* clockRate);
    ~AgeGradient();
    bool gradient(std::vector<double>& ageGradient);
  private:
    const TimeTree* tree;
    TimeTree copy;
    const Alignment* alignment;
    const double* clockRate;
    std::unique_ptr<TreeLikelihood> likelihood;
};
#endif
