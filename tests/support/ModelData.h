#ifndef QUORVANTA_TESTS_SUPPORT_MODELDATA_H
#define QUORVANTA_TESTS_SUPPORT_MODELDATA_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "data/Alignment.h"
#include "tree/TimeTree.h"

class SiteModel;
class SubstitutionModel;

namespace testing_support {

// A pure-birth tree of `taxa` tips (testing_support::simulate's, with treeSeed and birthRate)
// and `sites` columns simulated along it under the model at clock rate 1 (ModelSimulation, with
// xoshiro256** seeded by alignmentSeed); the tree as a TimeTree over the alignment's rows.
struct ModelData {
    TimeTree tree;
    std::unique_ptr<Alignment> alignment;
};
ModelData simulateUnderModel(std::size_t taxa, std::size_t sites, uint32_t treeSeed,
                             double birthRate, const SubstitutionModel& model,
                             const SiteModel& siteModel, uint64_t alignmentSeed);

}  // namespace testing_support

#endif
