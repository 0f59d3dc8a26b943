#ifndef QUORVANTA_TESTS_SUPPORT_SIMULATEDDATA_H
#define QUORVANTA_TESTS_SUPPORT_SIMULATEDDATA_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/Alignment.h"
#include "tree/TimeTree.h"

class Tree;

namespace testing_support {

// An alignment of the given names and rows (all rows as long as the first).
Alignment* alignmentOf(const std::vector<std::string>& names, const std::vector<std::string>& rows);

// Simulated data: a pure-birth tree of `taxa` tips at the birth rate, and an alignment of `sites`
// sites drawn along it (100 sites per draw, joined), rows in the tree's tip order.
struct SimulatedData {
    Tree* tree;
    Alignment* alignment;
};
SimulatedData simulate(std::size_t taxa, std::size_t sites, uint32_t seed, double birthRate);

// The same as a flat time tree (tip i is row i), with `changes` random cells of the alignment
// set to a gap, N, ? or an ambiguity code (drawn from a generator seeded with `seed`), so that
// a likelihood meets every kind of character.
struct SimulatedTimeTree {
    TimeTree tree;
    std::unique_ptr<Alignment> alignment;
};
SimulatedTimeTree simulateWithAmbiguities(std::size_t taxa, std::size_t sites, uint32_t seed,
                                          double birthRate, std::size_t changes);

// The Newick line of a caterpillar (((t0,t1),t2),...,t<tips-1>); with unit u every inner node is
// u above the one below it, so the tree is ultrametric and its root is at (tips - 1) u.
std::string caterpillarNewick(int tips, double unit = 1.0);

}  // namespace testing_support

#endif
