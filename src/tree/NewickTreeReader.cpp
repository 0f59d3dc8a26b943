#include "tree/NewickTreeReader.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include "util/MessageText.h"

namespace {

const char* const kNoAncestor = "Error: We cannot find an expected ancestor";
const char* const kNotAtRoot = "We expect to finish at the root node";

bool isDelimiter(char c) { return c == '(' || c == ')' || c == ',' || c == ':' || c == ';'; }

bool isWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isBlank(const std::string& token) {
    for (char c : token) {
        if (!isWhiteSpace(c)) return false;
    }
    return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

enum class NumberStatus { ok, notANumber, outOfRange };

// Reads the decimal number at the start of the token (after white space); the rest of the
// token is ignored. Only the plain decimal form counts: no "nan", "inf" or hexadecimal. The
// conversion is std::from_chars, which rounds to nearest like strtod in the C locale but never
// looks at the locale, so a host program's decimal comma changes nothing. Out of range are a
// number beyond the largest double and a number other than zero that lies nearer to zero than
// the smallest subnormal (it would read as 0, which is not what the file says); subnormal values
// are read as they round.
NumberStatus readBranchLength(const std::string& token, double& value) {
    std::size_t i = 0;
    const std::size_t n = token.size();
    while (i < n && isWhiteSpace(token[i])) ++i;
    std::size_t start = i;
    if (i < n && (token[i] == '+' || token[i] == '-')) {
        if (token[i] == '+') start = i + 1;  // from_chars takes a "-" but no "+"
        ++i;
    }
    std::size_t digits = 0;
    bool nonZero = false;
    auto takeDigits = [&] {
        for (; i < n && isDigit(token[i]); ++i, ++digits) nonZero = nonZero || token[i] != '0';
    };
    takeDigits();
    if (i < n && token[i] == '.') {
        ++i;
        takeDigits();
    }
    if (digits == 0) return NumberStatus::notANumber;
    if (i < n && (token[i] == 'e' || token[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < n && (token[j] == '+' || token[j] == '-')) ++j;
        if (j < n && isDigit(token[j])) {
            while (j < n && isDigit(token[j])) ++j;
            i = j;
        }
    }
    double read = 0.0;
    const std::from_chars_result r =
        std::from_chars(token.data() + start, token.data() + i, read, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) return NumberStatus::outOfRange;
    if (r.ec != std::errc()) return NumberStatus::notANumber;  // not reached: the text is checked
    if (read == 0.0 && nonZero) return NumberStatus::outOfRange;
    value = read;
    return NumberStatus::ok;
}

// Attaches child below parent: as the left child if there is none, else as the right child,
// replacing one already there. Returns false in that last case (a third member).
bool attach(TreeNode* parent, TreeNode* child) {
    child->setParent(parent);
    if (parent->getLeftChild() == nullptr) {
        parent->setLeftChild(child);
        return true;
    }
    const bool wasFree = parent->getRightChild() == nullptr;
    parent->setRightChild(child);
    return wasFree;
}

enum class GroupProblem { none, oneMember, noMember };

// Finds a group that is not a pair. A tip without a name can only come from "(" with nothing
// after it, since a name token is never empty.
GroupProblem findGroupProblem(const TreeNode* root) {
    std::vector<const TreeNode*> stack{root};
    GroupProblem found = GroupProblem::none;
    while (!stack.empty()) {
        const TreeNode* n = stack.back();
        stack.pop_back();
        const TreeNode* l = n->getLeftChild();
        const TreeNode* r = n->getRightChild();
        if ((l == nullptr) != (r == nullptr)) return GroupProblem::oneMember;
        if (l == nullptr && n->getName().empty()) found = GroupProblem::noMember;
        if (l != nullptr) stack.push_back(l);
        if (r != nullptr) stack.push_back(r);
    }
    return found;
}

// True when every age and every branch length of the structure is a finite double. Lengths
// that are each in range can add up to ages beyond the largest double, or ages far apart to a
// branch longer than it; such a tree is not the one the text describes, and its Newick text
// would say "inf".
bool agesAreFinite(const TreeNode* root) {
    std::vector<const TreeNode*> stack{root};
    while (!stack.empty()) {
        const TreeNode* n = stack.back();
        stack.pop_back();
        if (!std::isfinite(n->getAge()) || !std::isfinite(n->getBranchLength())) return false;
        if (n->getLeftChild() != nullptr) stack.push_back(n->getLeftChild());
        if (n->getRightChild() != nullptr) stack.push_back(n->getRightChild());
    }
    return true;
}

}  // namespace

NewickTreeReader::NewickTreeReader() {}

std::vector<std::string> NewickTreeReader::parseNewickString(const std::string& line) const {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        if (isDelimiter(line[i])) {
            tokens.emplace_back(1, line[i]);
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < line.size() && !isDelimiter(line[j])) ++j;
        tokens.push_back(line.substr(i, j - i));
        i = j;
    }
    return tokens;
}

bool NewickTreeReader::parseTree(const std::string& line, TreeNode*& rootNode, std::string& message,
                                 const std::string& location, InnerLabels innerLabels) const {
    rootNode = nullptr;
    TreeNode* current = nullptr;
    TreeNode* root = nullptr;
    bool branchLengthNext = false;
    bool crowded = false;  // a group met a third member
    bool anyToken = false;
    bool afterGroup = false;  // the token before was a group's ")"
    auto fail = [&](const std::string& text) {
        delete root;
        message = text;
        return false;
    };
    auto failAt = [&](const std::string& text) { return fail("Error: " + location + text); };

    for (const std::string& token : parseNewickString(line)) {
        if (isBlank(token)) continue;
        anyToken = true;
        const bool closesGroup = afterGroup;
        afterGroup = token == ")";
        if (closesGroup && innerLabels == InnerLabels::ignored && !isDelimiter(token[0])) {
            continue;  // the group's label
        }
        if (current == nullptr && token != "(" && token != ";") {
            return failAt("expected \"(\" to begin the tree, found " + MessageText::quoted(token));
        }
        if (token == "(") {
            TreeNode* node = new TreeNode();
            if (current != nullptr) {
                if (!attach(current, node)) crowded = true;
            } else {
                root = node;
            }
            current = node;
        } else if (token == ")" || token == ",") {
            if (current->getParent() == nullptr) return fail(kNoAncestor);
            current = current->getParent();
        } else if (token == ":") {
            branchLengthNext = true;
        } else if (token == ";") {
            if (current != root) return failAt(kNotAtRoot);
        } else if (branchLengthNext) {
            double length = 0.0;
            NumberStatus status = readBranchLength(token, length);
            if (status == NumberStatus::notANumber) {
                return failAt("the branch length " + MessageText::quoted(token) +
                              " is not a number");
            }
            if (status == NumberStatus::outOfRange) {
                return failAt("the branch length " + MessageText::quoted(token) +
                              " is out of range");
            }
            if (current->getParent() != nullptr) {
                current->getParent()->setAge(length + current->getAge());
            }
            branchLengthNext = false;
        } else {
            TreeNode* node = new TreeNode();
            node->setName(token);
            if (!attach(current, node)) crowded = true;
            current = node;
        }
    }
    if (!anyToken) return true;
    if (root == nullptr) return failAt("the line holds no tree (expected \"(\")");
    if (crowded) return failAt("a group has more than two members; only binary trees are read");
    switch (findGroupProblem(root)) {
        case GroupProblem::oneMember:
            return failAt("a group has only one member; only binary trees are read");
        case GroupProblem::noMember:
            return failAt("a group has no members; only binary trees are read");
        case GroupProblem::none:
            break;
    }
    if (!agesAreFinite(root)) {
        return failAt("the branch lengths give an age or a branch beyond the largest double");
    }
    rootNode = root;
    return true;
}

bool NewickTreeReader::parseTrees(std::istream& in, const std::string& fileName,
                                  std::vector<Tree>& trees, std::string& message,
                                  InnerLabels innerLabels) const {
    std::string line;
    unsigned long long lineNumber = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        if (line.empty()) continue;
        TreeNode* root = nullptr;
        if (!parseTree(line, root, message, MessageText::location(fileName, lineNumber),
                       innerLabels)) {
            return false;
        }
        if (root != nullptr) trees.emplace_back(root);
    }
    if (in.bad()) {
        // A read error is not the end of the file: the trees after it would be lost unseen.
        message = "Error: " + MessageText::location(fileName, lineNumber + 1) +
                  "reading the file failed here";
        return false;
    }
    return true;
}

std::vector<Tree> NewickTreeReader::readTrees(const std::string& fileName) const {
    std::vector<Tree> trees;
    std::ifstream in(fileName.c_str());
    if (!in) {
        std::cerr << "Could not open file \"" << fileName << "\"" << std::endl;
        return trees;
    }
    // A directory opens like a file but reads as nothing, which would pass for a file without
    // trees.
    std::error_code ignored;
    if (std::filesystem::is_directory(fileName, ignored)) {
        std::cerr << "Error: " << MessageText::fileName(fileName) << " is a directory, not a file"
                  << std::endl;
        std::exit(1);
    }
    std::string message;
    if (!parseTrees(in, fileName, trees, message)) {
        std::cout << message << std::endl;
        std::exit(1);
    }
    return trees;
}

TreeNode* NewickTreeReader::createTreeFromNewick(const std::string& line) const {
    TreeNode* root = nullptr;
    std::string message;
    if (!parseTree(line, root, message)) {
        std::cout << message << std::endl;
        std::exit(1);
    }
    return root;
}
