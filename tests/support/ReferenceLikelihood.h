#ifndef QUORVANTA_TESTS_SUPPORT_REFERENCELIKELIHOOD_H
#define QUORVANTA_TESTS_SUPPORT_REFERENCELIKELIHOOD_H

class Alignment;
class Tree;

namespace testing_support {

// The pruning rules written out plainly, with nested vectors and every site on its own: the
// result the fast likelihood must give to the last bit. With rescale, a node's four entries at a
// site are multiplied by 2^256 when all fall below 2^-256, and ln(2^256) is taken back out of
// that site's logarithm once per such step.
double referenceLnLikelihood(const Tree& tree, const Alignment& alignment, double clockRate,
                             bool rescale);

}  // namespace testing_support

#endif
