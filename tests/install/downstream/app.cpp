// Reads a tree, attaches an alignment and evaluates its likelihood through the installed headers
// and library; exits 0 when the value is the closed form of two tips that agree at one site.

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "data/Alignment.h"
#include "substitution/PhyloCTMC.h"
#include "substitution/RateMatrix_JC.h"
#include "tree/NewickTreeReader.h"
#include "tree/Tree.h"

int main() {
    NewickTreeReader reader;
    TreeNode* root = nullptr;
    std::string message;
    if (!reader.parseTree("(a:0.5,b:0.5);", root, message)) {
        std::printf("%s\n", message.c_str());
        return 1;
    }
    Tree tree(root);
    Alignment alignment(2, 1);
    alignment.setTaxonNames({"b", "a"});
    alignment.setMatrix(std::vector<std::vector<char>>{{'A'}, {'A'}});
    RateMatrix_JC q;
    PhyloCTMC likelihood(&tree, &q, nullptr);
    likelihood.setValue(&alignment);
    const double lnL = likelihood.lnProbability();
    // a path of length 1 between the tips: ln(1/4 P(same over 1))
    const double expected = std::log(0.25 * (0.25 + 0.75 * std::exp(-4.0 / 3.0)));
    std::printf("%s %.17g\n", tree.getNewickRepresentation().c_str(), lnL);
    return std::fabs(lnL - expected) < 1e-12 ? 0 : 1;
}
