#include "sampling/AnalysisInput.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <vector>

#include "data/AlignmentReader.h"
#include "tree/NewickTreeReader.h"
#include "tree/Tree.h"
#include "util/MessageText.h"

namespace {
std::string quotedFile(const std::string& fileName) { return "\"" + fileName + "\""; }

std::string characterText(char c) {
    if (c >= 0x21 && c < 0x7f) return std::string("'") + c + "'";
    static const char* hex = "0123456789abcdef";
    const unsigned char u = static_cast<unsigned char>(c);
    return std::string("the byte 0x") + hex[u >> 4] + hex[u & 15];
}
}  // namespace

bool AnalysisInput::readAlignment(std::istream& in, const std::string& fileName,
                                  std::unique_ptr<Alignment>& alignment, std::string& message) {
    AlignmentReader reader;
    if (!reader.parsePhylip(in, fileName, alignment, message)) return false;
    Alignment& a = *alignment;
    const std::size_t taxa = a.getNumberOfTaxa(), sites = a.getNumberOfSites();
    if (taxa < 2) {
        message = "Error: " + quotedFile(fileName) + ": the alignment holds " +
                  std::to_string(taxa) + " taxon; a tree needs at least two";
        return false;
    }
    const std::vector<std::string>& names = a.getTaxonNames();
    std::set<std::string> seen;
    for (const std::string& name : names) {
        if (!seen.insert(name).second) {
            message = "Error: " + quotedFile(fileName) + ": the taxon name " +
                      MessageText::quoted(name) + " is given to two rows";
            return false;
        }
    }
    // Which characters the likelihood knows, decided once per byte value.
    bool known[256];
    for (int c = 0; c < 256; ++c) {
        const std::vector<int> states = a.getNucleotideStates(static_cast<char>(c));
        known[c] = states[0] + states[1] + states[2] + states[3] > 0;
    }
    for (std::size_t t = 0; t < taxa; ++t) {
        for (std::size_t s = 0; s < sites; ++s) {
            char c = a.getNucleotide(t, s);
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
                a.setNucleotide(c, t, s);
            }
            if (!known[static_cast<unsigned char>(c)]) {
                message = "Error: " + quotedFile(fileName) + ": taxon " +
                          MessageText::quoted(names[t]) + ", site " + std::to_string(s + 1) + ": " +
                          characterText(a.getNucleotide(t, s)) +
                          " is not a nucleotide code (expected A, C, G, T, an IUPAC code, N, ? "
                          "or -)";
                return false;
            }
        }
    }
    return true;
}

bool AnalysisInput::readAlignmentFile(const std::string& fileName,
                                      std::unique_ptr<Alignment>& alignment, std::string& message) {
    std::ifstream in(fileName, std::ios::binary);
    if (!in) {
        message = "Error: cannot open the alignment " + quotedFile(fileName) + ": " +
                  std::strerror(errno);
        return false;
    }
    return readAlignment(in, fileName, alignment, message);
}

bool AnalysisInput::readStartTree(std::istream& in, const std::string& fileName,
                                  const Alignment& alignment, TimeTree& tree,
                                  std::string& message) {
    NewickTreeReader reader;
    std::vector<Tree> trees;
    // Support values on inner nodes, as IQ-TREE, RAxML and MrBayes write them, are passed over.
    if (!reader.parseTrees(in, fileName, trees, message, NewickTreeReader::InnerLabels::ignored)) {
        return false;
    }
    if (trees.empty()) {
        message = "Error: " + quotedFile(fileName) + " holds no tree";
        return false;
    }
    std::string why;
    if (!TimeTree::fromTree(trees.front(), alignment.getTaxonNames(), tree, why)) {
        message = "Error: " + quotedFile(fileName) +
                  ": the first tree's tips do not match the alignment's rows by name: " + why;
        return false;
    }
    for (int v = tree.numberOfTips(); v < tree.numberOfNodes(); ++v) {
        for (int c : {tree.left(v), tree.right(v)}) {
            if (!(tree.age(c) <= tree.age(v))) {
                const std::string who =
                    tree.isTip(c) ? "the tip " + MessageText::quoted(tree.name(c)) : "a node";
                message = "Error: " + quotedFile(fileName) + ": the first tree has " + who +
                          " older than its parent (a negative branch length)";
                return false;
            }
        }
    }
    return true;
}

bool AnalysisInput::readStartTreeFile(const std::string& fileName, const Alignment& alignment,
                                      TimeTree& tree, std::string& message) {
    std::ifstream in(fileName, std::ios::binary);
    if (!in) {
        message =
            "Error: cannot open the tree " + quotedFile(fileName) + ": " + std::strerror(errno);
        return false;
    }
    return readStartTree(in, fileName, alignment, tree, message);
}
