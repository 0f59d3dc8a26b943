#include "tree/Tree.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

namespace {

// One node of the subtree being written, numbered in post-order. `first` and `second` are the
// ids of the children in the order they are written (-1 where a child is missing).
struct NewickEntry {
    const TreeNode* node;
    int32_t first;
    int32_t second;
    std::string suffix;  // ":" and the branch length
};

// Produces the Newick text of one subtree byte by byte without building it. Comparing two
// children this way costs only as many bytes as their common prefix, and no subtree's text is
// ever copied into its parent's, so writing stays near linear even for a caterpillar.
class NewickCursor {
  public:
    NewickCursor(const std::vector<NewickEntry>& entries, int32_t id) : entries(entries) {
        stack.push_back({id, 0, 0});
    }

    // The next byte as 0..255, or -1 at the end of the text.
    int next() {
        while (!stack.empty()) {
            Frame& f = stack.back();
            const NewickEntry& e = entries[f.id];
            if (e.node->isTip()) {
                const std::string& name = e.node->getName();
                if (f.stage == 0) {
                    if (f.pos < name.size()) return static_cast<unsigned char>(name[f.pos++]);
                    f.stage = 1;
                    f.pos = 0;
                }
            } else {
                switch (f.stage) {
                    case 0:
                        f.stage = 1;
                        return '(';
                    case 1:
                        f.stage = 2;
                        if (e.first >= 0) {
                            stack.push_back({e.first, 0, 0});
                            continue;
                        }
                        [[fallthrough]];
                    case 2:
                        f.stage = 3;
                        if (e.first >= 0 && e.second >= 0) return ',';
                        [[fallthrough]];
                    case 3:
                        f.stage = 4;
                        if (e.second >= 0) {
                            stack.push_back({e.second, 0, 0});
                            continue;
                        }
                        [[fallthrough]];
                    case 4:
                        f.stage = 5;
                        return ')';
                    default:
                        break;
                }
            }
            if (f.pos < e.suffix.size()) return static_cast<unsigned char>(e.suffix[f.pos++]);
            stack.pop_back();
        }
        return -1;
    }

  private:
    struct Frame {
        int32_t id;
        int stage;
        std::size_t pos;
    };
    const std::vector<NewickEntry>& entries;
    std::vector<Frame> stack;
};

// True when the text of subtree a is smaller than that of b as a byte string.
bool newickLess(const std::vector<NewickEntry>& entries, int32_t a, int32_t b) {
    NewickCursor ca(entries, a), cb(entries, b);
    for (;;) {
        int x = ca.next();
        int y = cb.next();
        if (x != y) return x < y;  // -1 (the end) sorts before every byte
        if (x < 0) return false;
    }
}

// ":" and the length in fixed point with six decimals: the bytes printf's "%.6f" gives in the C
// locale (the exact binary value rounded to nearest, ties to even; "-" before negative values
// and -0.0; "inf", "nan"), whatever locale the host program has set.
std::string branchLengthSuffix(double length) {
    // The largest double has 309 digits before the point.
    char buffer[2 + 309 + 1 + 6 + 4];
    buffer[0] = ':';
    const std::to_chars_result r =
        std::to_chars(buffer + 1, buffer + sizeof buffer, length, std::chars_format::fixed, 6);
    return std::string(buffer, r.ptr);
}

}  // namespace

Tree::Tree(TreeNode* rootNode) : root(rootNode) {
    if (root == nullptr) return;
    fillNodesByPhylogeneticTraversal(root);
    for (std::size_t i = 0; i < nodes.size(); ++i) nodes[i]->setIndex(i);
}

Tree::Tree(const Tree& source) : root(nullptr) {
    if (source.root == nullptr) return;
    root = new TreeNode(*source.root);
    try {
        fillNodesByPhylogeneticTraversal(root);
    } catch (...) {
        delete root;  // no destructor runs for a constructor that throws
        throw;
    }
}

Tree::Tree(Tree&& source) noexcept : root(source.root), nodes(std::move(source.nodes)) {
    source.root = nullptr;
    source.nodes.clear();
}

Tree& Tree::operator=(const Tree& source) {
    if (this == &source) return *this;
    // Copied first, so a copy that runs out of memory leaves this tree as it was.
    Tree copy(source);
    std::swap(root, copy.root);
    nodes.swap(copy.nodes);
    return *this;
}

Tree& Tree::operator=(Tree&& source) noexcept {
    if (this == &source) return *this;
    delete root;
    root = source.root;
    nodes = std::move(source.nodes);
    source.root = nullptr;
    source.nodes.clear();
    return *this;
}

Tree::~Tree() { delete root; }

TreeNode* Tree::getRootNode() const { return root; }

std::vector<TreeNode*> Tree::getNodes() const { return nodes; }

const std::vector<TreeNode*>& Tree::getNodeList() const { return nodes; }

std::size_t Tree::getNumberOfNodes() const { return nodes.size(); }

std::string Tree::getNewickRepresentation() const {
    if (root == nullptr) return std::string();
    return computeNewickRecursively(*root);
}

void Tree::fillNodesByPhylogeneticTraversal(TreeNode* node) {
    if (node == nullptr) return;
    // Inserting every tip at the front one by one would be quadratic. The same list results
    // from collecting the tips left to right and the inner nodes in post-order, then placing the
    // tips reversed in front of what the list held and the inner nodes behind it.
    std::vector<TreeNode*> tips;
    std::vector<TreeNode*> inner;
    std::vector<std::pair<TreeNode*, bool>> stack{{node, false}};
    while (!stack.empty()) {
        auto [n, expanded] = stack.back();
        if (n->isTip()) {
            tips.push_back(n);
            stack.pop_back();
        } else if (expanded) {
            inner.push_back(n);
            stack.pop_back();
        } else {
            stack.back().second = true;
            if (n->getRightChild() != nullptr) stack.emplace_back(n->getRightChild(), false);
            if (n->getLeftChild() != nullptr) stack.emplace_back(n->getLeftChild(), false);
        }
    }
    std::vector<TreeNode*> list;
    list.reserve(tips.size() + nodes.size() + inner.size());
    list.insert(list.end(), tips.rbegin(), tips.rend());
    list.insert(list.end(), nodes.begin(), nodes.end());
    list.insert(list.end(), inner.begin(), inner.end());
    nodes.swap(list);
}

std::string Tree::computeNewickRecursively(const TreeNode& node) const {
    // Number the subtree in post-order, so that both children of a node are ordered before the
    // node itself compares them.
    std::vector<NewickEntry> entries;
    std::vector<std::pair<const TreeNode*, bool>> stack{{&node, false}};
    std::vector<int32_t> finished;
    while (!stack.empty()) {
        auto [n, expanded] = stack.back();
        if (!n->isTip() && !expanded) {
            stack.back().second = true;
            if (n->getRightChild() != nullptr) stack.emplace_back(n->getRightChild(), false);
            if (n->getLeftChild() != nullptr) stack.emplace_back(n->getLeftChild(), false);
            continue;
        }
        stack.pop_back();
        NewickEntry e{n, -1, -1, branchLengthSuffix(n->getBranchLength())};
        if (!n->isTip()) {
            int32_t right = -1, left = -1;
            if (n->getRightChild() != nullptr) {
                right = finished.back();
                finished.pop_back();
            }
            if (n->getLeftChild() != nullptr) {
                left = finished.back();
                finished.pop_back();
            }
            e.first = left;
            e.second = right;
        }
        finished.push_back(static_cast<int32_t>(entries.size()));
        entries.push_back(std::move(e));
    }

    std::size_t length = 0;
    for (NewickEntry& e : entries) {
        if (e.node->isTip()) {
            length += e.node->getName().size();
        } else {
            length += 3;
            // The smaller text goes first; on equal texts the right child does.
            if (e.first >= 0 && e.second >= 0 && !newickLess(entries, e.first, e.second)) {
                std::swap(e.first, e.second);
            }
        }
        length += e.suffix.size();
    }

    std::string text;
    text.reserve(length);
    NewickCursor cursor(entries, static_cast<int32_t>(entries.size()) - 1);
    for (int c = cursor.next(); c >= 0; c = cursor.next()) text.push_back(static_cast<char>(c));
    return text;
}
