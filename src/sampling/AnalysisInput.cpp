#include "sampling/AnalysisInput.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <vector>

#include "data/AlignmentReader.h"
#include "data/FastaReader.h"
#include "data/NexusReader.h"
#include "output/NumberText.h"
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

// A branch length token as the reader reads it: the one length of a two-tip tree, whose root
// then has that age, so the number rules are the reader's own.
double writtenLength(const NewickTreeReader& reader, const std::string& token) {
    TreeNode* root = nullptr;
    std::string ignored;
    if (!reader.parseTree("(a:" + token + ",b);", root, ignored) || root == nullptr) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    const double length = root->getAge();
    delete root;
    return length;
}

// The branch lengths a tree line writes, per node in the order the nodes appear in the text
// (which is the pre-order of the tree read from it, left member first); NaN where none is
// written. The line is one the reader has read without error.
std::vector<double> writtenLengths(const NewickTreeReader& reader, const std::string& line) {
    std::vector<double> lengths;
    std::vector<int> parents;
    int current = -1;
    bool lengthNext = false, afterGroup = false;
    for (const std::string& token : reader.parseNewickString(line)) {
        if (token == ";" || token.find_first_not_of(" \t\n\v\f\r") == std::string::npos) {
            continue;
        }
        const bool label = afterGroup && token != ")" && token != "," && token != ":";
        afterGroup = token == ")";
        if (token == ")" || token == ",") {
            current = parents[current];
        } else if (token == ":") {
            lengthNext = true;
        } else if (lengthNext) {
            lengths[current] = writtenLength(reader, token);
            lengthNext = false;
        } else if (label) {
            // an inner node's label (a support value), which the reader passes over
        } else {  // "(" or a name: a node
            parents.push_back(current);
            lengths.push_back(std::numeric_limits<double>::quiet_NaN());
            current = static_cast<int>(lengths.size()) - 1;
        }
    }
    return lengths;
}

// The first tip of a subtree, following left children.
const TreeNode* firstTip(const TreeNode* node) {
    while (node->getLeftChild() != nullptr) node = node->getLeftChild();
    return node;
}

// Where the reader's ages change a branch the tree writes: tips are at age 0 and a node takes the
// age its last member gives, so in a tree that is not ultrametric the other member's branch is
// not the one written. Changes within kRounding of the tree's height count as the rounding of
// written numbers: written to six decimals (as quorvanta-simulate writes them), simulated
// trees of 20 to 2,000 tips change by about 1e-6 at most, within the bound for a height of 0.01
// or more.
struct Reshaping {
    static constexpr double kRounding = 1e-4;
    int changed = 0;
    const TreeNode* largest = nullptr;  // the node whose branch changed most
    double written = 0.0, used = 0.0;
};

Reshaping findReshaping(const Tree& tree, const std::vector<double>& written) {
    Reshaping r;
    const TreeNode* root = tree.getRootNode();
    const double tolerance = Reshaping::kRounding * root->getAge();
    double largestChange = tolerance;
    std::vector<const TreeNode*> stack{root};
    std::size_t index = 0;
    while (!stack.empty()) {
        const TreeNode* node = stack.back();
        stack.pop_back();
        const double w =
            index < written.size() ? written[index] : std::numeric_limits<double>::quiet_NaN();
        ++index;
        if (node->getParent() != nullptr && !std::isnan(w)) {
            const double used = node->getBranchLength();
            const double change = std::fabs(used - w);
            if (change > tolerance) {
                ++r.changed;
                if (change > largestChange) {
                    largestChange = change;
                    r.largest = node;
                    r.written = w;
                    r.used = used;
                }
            }
        }
        if (node->getRightChild() != nullptr) stack.push_back(node->getRightChild());
        if (node->getLeftChild() != nullptr) stack.push_back(node->getLeftChild());
    }
    return r;
}

std::string reshapingText(const Reshaping& r) {
    const TreeNode* n = r.largest;
    const std::string who =
        n->getLeftChild() == nullptr
            ? "the tip " + MessageText::quoted(n->getName())
            : "the ancestor of " + MessageText::quoted(firstTip(n->getLeftChild())->getName()) +
                  " and " + MessageText::quoted(firstTip(n->getRightChild())->getName());
    const std::string change =
        "from " + NumberText::shortest(r.written) + " to " + NumberText::shortest(r.used);
    if (r.changed == 1) return "the branch of " + who + " changes " + change;
    return std::to_string(r.changed) + " branch lengths of the file change, the most that of " +
           who + ", " + change;
}
enum class TextFormat { kPhylip, kNexus, kFasta };

// The format of an alignment's text, told by its first bytes that are not blank: #NEXUS (in any
// case) for NEXUS, '>' for FASTA, anything else PHYLIP. The stream is put back where it was (a
// stream that cannot seek is read whole into `copy`, which `in` then points to).
TextFormat formatOf(std::istream*& in, std::unique_ptr<std::istringstream>& copy) {
    const std::streampos start = in->tellg();
    std::string head;
    char c = 0;
    while (in->get(c)) {
        head += c;
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') break;
    }
    TextFormat format = TextFormat::kPhylip;
    if (c == '>') {
        format = TextFormat::kFasta;
    } else if (c == '#') {
        std::string word;
        for (int i = 0; i < 5 && in->get(c); ++i) {
            head += c;
            word += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        }
        if (word == "NEXUS") format = TextFormat::kNexus;
    }
    if (in->bad()) return format;  // the reader then reports the failed read
    if (start != std::streampos(-1)) {
        in->clear();
        if (in->seekg(start)) return format;
    }
    char buffer[1 << 16];
    while (in->read(buffer, sizeof buffer) || in->gcount() > 0) {
        head.append(buffer, static_cast<std::size_t>(in->gcount()));
    }
    if (in->bad()) return format;
    copy = std::make_unique<std::istringstream>(head);
    in = copy.get();
    return format;
}

}  // namespace

bool AnalysisInput::readAlignment(std::istream& in, const std::string& fileName,
                                  std::unique_ptr<Alignment>& alignment, std::string& message) {
    std::vector<CharacterSet> ignored;
    return readAlignment(in, fileName, alignment, ignored, message);
}

bool AnalysisInput::readAlignment(std::istream& input, const std::string& fileName,
                                  std::unique_ptr<Alignment>& alignment,
                                  std::vector<CharacterSet>& characterSets, std::string& message) {
    return readAny(input, fileName, nullptr, alignment, characterSets, message);
}

// The reading and checks of both public forms; `path`, when given, is the file `input` reads,
// which the NEXUS reader then maps instead of copying it.
bool AnalysisInput::readAny(std::istream& input, const std::string& fileName,
                            const std::string* path, std::unique_ptr<Alignment>& alignment,
                            std::vector<CharacterSet>& characterSets, std::string& message) {
    characterSets.clear();
    std::unique_ptr<std::istringstream> copy;
    std::istream* in = &input;
    bool read = false;
    switch (formatOf(in, copy)) {
        case TextFormat::kNexus:
            read = path != nullptr && copy == nullptr
                       ? NexusReader::parseFile(*path, alignment, characterSets, message)
                       : NexusReader::parse(*in, fileName, alignment, characterSets, message);
            break;
        case TextFormat::kFasta:
            read = FastaReader::parse(*in, fileName, alignment, message);
            break;
        case TextFormat::kPhylip:
            read = AlignmentReader().parsePhylip(*in, fileName, alignment, message,
                                                 AlignmentReader::Extent::kExact);
            break;
    }
    if (!read) {
        characterSets.clear();
        return false;
    }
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
    std::vector<CharacterSet> ignored;
    return readAlignmentFile(fileName, alignment, ignored, message);
}

bool AnalysisInput::readAlignmentFile(const std::string& fileName,
                                      std::unique_ptr<Alignment>& alignment,
                                      std::vector<CharacterSet>& characterSets,
                                      std::string& message) {
    std::ifstream in(fileName, std::ios::binary);
    if (!in) {
        message = "Error: cannot open the alignment " + quotedFile(fileName) + ": " +
                  std::strerror(errno);
        return false;
    }
    return readAny(in, fileName, &fileName, alignment, characterSets, message);
}

bool AnalysisInput::readStartTree(std::istream& in, const std::string& fileName,
                                  const Alignment& alignment, bool requireUltrametric,
                                  TimeTree& tree, std::string& warning, std::string& message) {
    warning.clear();
    // The text is kept, so that the first tree's line can be read again for its branch lengths.
    std::string text, line;
    unsigned long long lineNumber = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        text += line;
        text += '\n';
    }
    if (in.bad()) {
        message = "Error: " + MessageText::location(fileName, lineNumber + 1) +
                  "reading the file failed here";
        return false;
    }
    NewickTreeReader reader;
    std::vector<Tree> trees;
    std::istringstream lines(text);
    // Support values on inner nodes, as IQ-TREE, RAxML and MrBayes write them, are passed over.
    if (!reader.parseTrees(lines, fileName, trees, message,
                           NewickTreeReader::InnerLabels::ignored)) {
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
    lines.clear();
    lines.seekg(0);
    std::vector<double> written;
    while (std::getline(lines, line)) {
        written = writtenLengths(reader, line);
        if (!written.empty()) break;  // the line of the first tree
    }
    const Reshaping reshaping = findReshaping(trees.front(), written);
    for (int v = tree.numberOfTips(); v < tree.numberOfNodes(); ++v) {
        for (int c : {tree.left(v), tree.right(v)}) {
            if (!(tree.age(c) <= tree.age(v))) {
                const std::string who =
                    tree.isTip(c) ? "the tip " + MessageText::quoted(tree.name(c)) : "a node";
                message = "Error: " + quotedFile(fileName) + ": the first tree has " + who +
                          " older than its parent (a negative branch length)";
                if (reshaping.changed > 0) {
                    message += "; it is not ultrametric: with every tip at age 0, " +
                               reshapingText(reshaping);
                }
                return false;
            }
        }
    }
    if (reshaping.changed > 0) {
        if (requireUltrametric) {
            message = "Error: " + quotedFile(fileName) +
                      ": the first tree is not ultrametric: with every tip at age 0, " +
                      reshapingText(reshaping) + " (--require-ultrametric refuses such a tree)";
            return false;
        }
        warning = "Warning: " + quotedFile(fileName) +
                  ": the first tree is not ultrametric, so the run starts from it reshaped, every "
                  "tip at age 0 and each node at the age its last member gives: " +
                  reshapingText(reshaping) + " (--require-ultrametric refuses such a tree)";
    }
    return true;
}

bool AnalysisInput::readStartTreeFile(const std::string& fileName, const Alignment& alignment,
                                      bool requireUltrametric, TimeTree& tree, std::string& warning,
                                      std::string& message) {
    std::ifstream in(fileName, std::ios::binary);
    if (!in) {
        message =
            "Error: cannot open the tree " + quotedFile(fileName) + ": " + std::strerror(errno);
        return false;
    }
    return readStartTree(in, fileName, alignment, requireUltrametric, tree, warning, message);
}
