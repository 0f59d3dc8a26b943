// Fuzz target for the Newick reader: any bytes, read as a tree file.
//
// Every input is either read or rejected with a one-line "Error: " message. Every tree read is
// written as Newick and read again, which must succeed and give the same tree: the same
// topology with the same tip names (branch lengths are written with six decimals, so the ages
// read back may differ in the last digits).

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/DecimalCommaLocale.h"
#include "tree/NewickTreeReader.h"
#include "tree/Tree.h"

namespace {

// The topology with tip names, the members of every group in sorted order, branch lengths left
// out. Iterative, since fuzzed trees can be deep.
std::string canonical(const TreeNode* top) {
    std::vector<std::pair<const TreeNode*, bool>> stack{{top, false}};
    std::vector<std::string> done;
    while (!stack.empty()) {
        auto [n, expanded] = stack.back();
        if (n->isTip()) {
            stack.pop_back();
            done.push_back("'" + n->getName() + "'");
            continue;
        }
        if (!expanded) {
            stack.back().second = true;
            stack.emplace_back(n->getRightChild(), false);
            stack.emplace_back(n->getLeftChild(), false);
            continue;
        }
        stack.pop_back();
        std::string right = std::move(done.back());
        done.pop_back();
        std::string left = std::move(done.back());
        done.pop_back();
        done.push_back(left < right ? "(" + left + "," + right + ")"
                                    : "(" + right + "," + left + ")");
    }
    return done.back();
}

void check(bool condition) {
    if (!condition) std::abort();
}

bool oneLineError(const std::string& message) {
    return message.rfind("Error: ", 0) == 0 && message.find('\n') == std::string::npos;
}

}  // namespace

// Fuzzing runs in a decimal-comma locale where one is installed: a reader or writer that used
// it would write "1,500000", which reads back as another tree, so the round trip catches it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    testing_support::DecimalCommaLocale::keepForTheWholeRun();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    NewickTreeReader reader;
    std::istringstream in(text);
    std::vector<Tree> trees;
    std::string message;
    if (!reader.parseTrees(in, "fuzz.tre", trees, message)) {
        check(oneLineError(message));
        return 0;
    }
    for (const Tree& tree : trees) {
        const std::size_t n = tree.getNumberOfNodes();
        check(n % 2 == 1);
        const std::vector<TreeNode*> nodes = tree.getNodes();
        for (std::size_t i = 0; i < n; ++i) {
            check(nodes[i]->getIndex() == static_cast<int32_t>(i));
            check(nodes[i]->isTip() == (i < (n + 1) / 2));
        }
        const std::string written = tree.getNewickRepresentation();
        TreeNode* root = nullptr;
        std::string again;
        check(reader.parseTree(written, root, again));
        check(root != nullptr);
        Tree reread(root);
        check(reread.getNumberOfNodes() == n);
        check(canonical(reread.getRootNode()) == canonical(tree.getRootNode()));
    }
    return 0;
}
