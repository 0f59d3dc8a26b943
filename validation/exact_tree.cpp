// Writes the first tree of a Newick file as quorvanta reads it: every branch length is the
// difference of the two ages the reader computed (tips at 0, each inner node from the member
// read last), multiplied by a factor and written with 17 significant digits. The peers get this
// text, so that all programs compute on the same numbers.
//
//   exact_tree TREEFILE FACTOR

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tree/NewickTreeReader.h"
#include "tree/Tree.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: exact_tree TREEFILE FACTOR\n");
        return 2;
    }
    NewickTreeReader reader;
    std::vector<Tree> trees = reader.readTrees(argv[1]);
    if (trees.empty()) return 1;
    const double factor = std::atof(argv[2]);
    // Post-order with an explicit stack; each finished subtree leaves its text on `done`.
    std::vector<std::pair<const TreeNode*, bool>> stack{{trees[0].getRootNode(), false}};
    std::vector<std::string> done;
    char number[64];
    while (!stack.empty()) {
        auto [n, expanded] = stack.back();
        if (!n->isTip() && !expanded) {
            stack.back().second = true;
            stack.emplace_back(n->getRightChild(), false);
            stack.emplace_back(n->getLeftChild(), false);
            continue;
        }
        stack.pop_back();
        std::string text = n->getName();
        if (!n->isTip()) {
            std::string right = std::move(done.back());
            done.pop_back();
            std::string left = std::move(done.back());
            done.pop_back();
            text = "(" + left + "," + right + ")";
        }
        if (!n->isRoot()) {
            std::snprintf(number, sizeof number, ":%.17g", n->getBranchLength() * factor);
            text += number;
        }
        done.push_back(std::move(text));
    }
    std::printf("%s;\n", done.back().c_str());
    return 0;
}
