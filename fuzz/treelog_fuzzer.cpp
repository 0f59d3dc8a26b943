// Fuzz target for the tree-log reader of quorvanta-summarize: any bytes, read as a NEXUS or
// Newick tree log.
//
// Every reading ends at the end of the trees or with a one-line "Error: " message. Every tree
// read keeps the invariants of a tree sample: the tips first, one per taxon; the inner nodes in
// post-order (each parent numbered above its children), the root last; every inner node with
// two or more children; every age finite. A file that reads without error counts the
// same number of trees with skip(), and reads to the same topologies with every age 0 when
// branch lengths are passed over.

#include <clocale>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "summary/TreeLogReader.h"
#include "summary/TreeSample.h"
#include "support/DecimalCommaLocale.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool oneLineError(const std::string& message) {
    return message.rfind("Error: ", 0) == 0 && message.find('\n') == std::string::npos;
}

void checkTree(const TreeSample& tree, std::size_t taxa) {
    const int n = tree.numberOfNodes();
    check(tree.tips == static_cast<int>(taxa));
    check(tree.age.size() == tree.parent.size());
    check(n >= tree.tips && n > 0);
    check(tree.parent[n - 1] == -1);
    std::vector<int> children(n, 0);
    for (int i = 0; i + 1 < n; ++i) {
        check(tree.parent[i] > i && tree.parent[i] >= tree.tips && tree.parent[i] < n);
        ++children[tree.parent[i]];
    }
    for (int i = 0; i < n; ++i) {
        check(i < tree.tips ? children[i] == 0 : children[i] >= 2 || n == 1);
        check(std::isfinite(tree.age[i]));
    }
}

}  // namespace

// A reader that used the locale would read the length "1.5" as 1 under a decimal comma.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    testing_support::DecimalCommaLocale::keepForTheWholeRun();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::vector<int>> topologies;
    {
        std::istringstream in(text);
        TreeLogReader reader(in, "fuzz.trees");
        TreeSample tree;
        while (reader.next(tree)) {
            checkTree(tree, reader.taxa().size());
            topologies.push_back(tree.parent);
        }
        if (reader.failed()) {
            check(oneLineError(reader.message()));
            return 0;
        }
    }
    {
        std::istringstream in(text);
        TreeLogReader reader(in, "fuzz.trees");
        std::size_t count = 0;
        while (reader.skip()) ++count;
        check(!reader.failed() && count == topologies.size());
    }
    std::istringstream in(text);
    TreeLogReader reader(in, "fuzz.trees");
    reader.setReadLengths(false);
    TreeSample tree;
    for (const std::vector<int>& parent : topologies) {
        check(reader.next(tree));
        check(tree.parent == parent);
        for (double age : tree.age) check(age == 0.0);
    }
    check(!reader.next(tree) && !reader.failed());
    return 0;
}
