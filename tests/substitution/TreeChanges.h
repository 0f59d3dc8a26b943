#ifndef QUORVANTA_TESTS_SUBSTITUTION_TREECHANGES_H
#define QUORVANTA_TESTS_SUBSTITUTION_TREECHANGES_H

#include <vector>

class RandomNumberGenerator;
class TimeTree;

namespace testing_support {

// The changes a sampler's moves make to a time tree, drawn at random, each leaving a valid time
// tree (every parent older than its children). Each returns the nodes whose children or whose
// children's branch lengths changed (lowest first), or nothing when the drawn change is not
// possible on this tree (the tree is then unchanged).

// A new age for an inner node between its older child and its parent (the root: up to 1.5
// times its age).
std::vector<int> changeAge(RandomNumberGenerator& g, TimeTree& t);
// Swaps a child of an inner node with that node's sibling, as a narrow exchange does.
std::vector<int> exchange(RandomNumberGenerator& g, TimeTree& t);
// Prunes a subtree with its parent and regrafts it on another branch at a new age, as a
// subtree slide or a Wilson-Balding move does; the root may move.
std::vector<int> pruneAndRegraft(RandomNumberGenerator& g, TimeTree& t);

// One change as a sampler's moves make them, drawn with u = g.uniform01(): an age (u < 0.3),
// the clock rate times 1.01 (u < 0.5), an exchange (u < 0.75) or a prune and regraft. Returns
// whether the topology changed.
bool randomChange(RandomNumberGenerator& g, TimeTree& t, double& clockRate);

}  // namespace testing_support

#endif
