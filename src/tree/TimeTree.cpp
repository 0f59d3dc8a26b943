/*
 * Holds a binary tree as parallel arrays indexed by node number, and converts it from and to the
 * pointer-based Tree. The constructor gives unlinked nodes; fromTree numbers and links them in one
 * post-order walk, while other callers do so through setChildren and setRoot. The rewiring methods
 * write only the links they are given, so several calls may be needed before parent and child
 * links agree again. postOrder relies on sound links, whereas checkedPostOrder and isValid test
 * them, and toTree builds its nodes in the order postOrder gives.
 */
#include "tree/TimeTree.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "tree/Tree.h"
#include "tree/TreeNode.h"

// The names are moved into shared storage last, because the initialisers before that still read
// their count. Three names give 5 nodes; the empty case is split off since 2 * 0 - 1 would wrap
// round in unsigned arithmetic. A single tip is its own root, so that tree needs no linking.
TimeTree::TimeTree(std::vector<std::string> tipNames)
    : tips(static_cast<int>(tipNames.size())),
      rootNode(tipNames.size() == 1 ? 0 : -1),
      parents(tipNames.empty() ? 0 : 2 * tipNames.size() - 1, -1),
      lefts(parents.size(), -1),
      rights(parents.size(), -1),
      ages(parents.size(), 0.0),
      names(std::make_shared<const std::vector<std::string>>(std::move(tipNames))) {}

// All work goes into a local tree, so result is untouched when false is returned.
bool TimeTree::fromTree(const Tree& tree, const std::vector<std::string>& tipNames,
                        TimeTree& result, std::string& message) {
    const TreeNode* top = tree.getRootNode();
    if (top == nullptr) {
        message = "the tree is empty";
        return false;
    }
    std::unordered_map<std::string, int> rowOf;
    // emplace keeps the first row of a repeated name; the later row then stays unused and is
    // reported as missing.
    for (std::size_t i = 0; i < tipNames.size(); ++i)
        rowOf.emplace(tipNames[i], static_cast<int>(i));

    TimeTree t(tipNames);
    const int n = t.tips;
    std::vector<char> used(tipNames.size(), 0);
    std::vector<std::string> unknown;
    int nextInner = n;
    // Post-order with an explicit stack; each entry's number is known once it is popped.
    struct Frame {
        const TreeNode* node;
        bool expanded;
    };
    std::vector<Frame> stack{{top, false}};
    std::vector<int> done;  // numbers of finished subtrees waiting for their parent
    bool fits = true;
    while (!stack.empty()) {
        Frame& f = stack.back();
        const TreeNode* l = f.node->getLeftChild();
        const TreeNode* r = f.node->getRightChild();
        if ((l == nullptr) != (r == nullptr)) {
            message = "the tree has a node with one child";
            return false;
        }
        if (l != nullptr && !f.expanded) {
            // Set before the pushes, which may reallocate the stack and leave f dangling.
            f.expanded = true;
            stack.push_back({r, false});
            stack.push_back({l, false});
            continue;
        }
        const TreeNode* node = f.node;
        stack.pop_back();
        if (l == nullptr) {
            auto it = rowOf.find(node->getName());
            // A second tip of the same name counts as unknown too, because its row is already
            // taken.
            if (it == rowOf.end() || used[it->second]) {
                unknown.push_back(node->getName());
                fits = false;
                // The -1 keeps one entry per finished subtree, so the parent still pops two and
                // the walk can go on to collect every mismatch.
                done.push_back(-1);
                continue;
            }
            used[it->second] = 1;
            t.ages[it->second] = node->getAge();
            done.push_back(it->second);
            continue;
        }
        // The left subtree finishes first, so the right one's number is on top.
        const int rv = done.back();
        done.pop_back();
        const int lv = done.back();
        done.pop_back();
        // With 2 names there are 3 nodes and inner numbers start at 2; a tree of 3 tips has a
        // second inner node, which would get 3, past the arrays.
        if (nextInner >= t.numberOfNodes()) {
            fits = false;  // more tips than names; reported below
            done.push_back(-1);
            continue;
        }
        const int v = nextInner++;
        t.ages[v] = node->getAge();
        if (lv >= 0 && rv >= 0) t.setChildren(v, lv, rv);
        done.push_back(v);
    }
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < tipNames.size(); ++i) {
        if (!used[i]) missing.push_back(tipNames[i]);
    }
    if (!fits || !missing.empty()) {
        message.clear();
        if (!unknown.empty()) {
            message += "tips without a row of their own:";
            for (const std::string& s : unknown) message += " \"" + s + "\"";
        }
        if (!missing.empty()) {
            if (!message.empty()) message += "; ";
            message += "rows without a tip:";
            for (const std::string& s : missing) message += " \"" + s + "\"";
        }
        return false;
    }
    // Here exactly n tips matched and n - 1 inner nodes were numbered, so only the root's number
    // is left in done.
    t.rootNode = done.back();
    t.parents[t.rootNode] = -1;
    result = std::move(t);
    return true;
}

Tree TimeTree::toTree() const {
    if (rootNode < 0) return Tree(nullptr);
    std::vector<TreeNode*> made(ages.size(), nullptr);
    std::vector<int> order;
    postOrder(order);
    // Post-order guarantees that both children exist in made before their parent links to them.
    for (int v : order) {
        TreeNode* node = new TreeNode();
        node->setAge(ages[v]);
        node->setIndex(static_cast<std::size_t>(v));
        if (isTip(v)) {
            node->setName((*names)[v]);
        } else {
            node->setLeftChild(made[lefts[v]]);
            node->setRightChild(made[rights[v]]);
            made[lefts[v]]->setParent(node);
            made[rights[v]]->setParent(node);
        }
        made[v] = node;
    }
    Tree result(made[rootNode]);
    // Construction numbers the nodes by its own traversal; give them back this tree's numbers.
    for (int v : order) made[v]->setIndex(static_cast<std::size_t>(v));
    return result;
}

double TimeTree::length() const {
    double sum = 0.0;
    for (int v = 0; v < numberOfNodes(); ++v) {
        if (v != rootNode) sum += branchLength(v);
    }
    return sum;
}

// Former children of v keep their old parent entry until the caller links them elsewhere.
void TimeTree::setChildren(int v, int l, int r) {
    lefts[v] = l;
    rights[v] = r;
    parents[l] = v;
    parents[r] = v;
}

// oldChild must be a child of p, since anything but the left child is taken to be the right one.
// Its own parent entry still names p afterwards.
void TimeTree::replaceChild(int p, int oldChild, int newChild) {
    if (lefts[p] == oldChild) {
        lefts[p] = newChild;
    } else {
        rights[p] = newChild;
    }
    parents[newChild] = p;
}

// A former parent's child link to v is left as it is.
void TimeTree::setRoot(int v) {
    rootNode = v;
    parents[v] = -1;
}

// For root 4 = (3, 2) with 3 = (0, 1), the walk meets 4, 2, 3, 1, 0, which reversed is 0, 1, 3, 2,
// 4.
void TimeTree::postOrder(std::vector<int>& order) const {
    order.clear();
    if (rootNode < 0) return;
    // Pre-order with the right child first, reversed, is post-order with the left child first.
    std::vector<int> stack{rootNode};
    while (!stack.empty()) {
        const int v = stack.back();
        stack.pop_back();
        order.push_back(v);
        if (!isTip(v)) {
            stack.push_back(lefts[v]);
            stack.push_back(rights[v]);
        }
    }
    std::reverse(order.begin(), order.end());
}

// Only child links are followed; parent entries are not compared. After a false return, order may
// hold part of an unreversed walk.
bool TimeTree::checkedPostOrder(std::vector<int>& order, std::vector<int>& stack,
                                std::vector<char>& seen) const {
    const int nodes = numberOfNodes();
    order.clear();
    stack.clear();
    seen.assign(static_cast<std::size_t>(nodes), 0);
    if (tips == 0 || nodes != 2 * tips - 1 || rootNode < 0 || rootNode >= nodes) return false;
    // Pre-order with the right child pushed last, reversed, is post-order with the left child
    // first. Every node may be met once only, which also stops a walk round a cycle.
    stack.push_back(rootNode);
    while (!stack.empty()) {
        const int v = stack.back();
        stack.pop_back();
        if (seen[v]) return false;
        seen[v] = 1;
        order.push_back(v);
        if (isTip(v)) continue;
        const int l = lefts[v], r = rights[v];
        if (l < 0 || r < 0 || l >= nodes || r >= nodes) return false;
        // Nodes listed plus nodes waiting can exceed the total only if one is repeated, so this
        // stops early and keeps the stack within the node count.
        if (static_cast<int>(order.size() + stack.size()) + 2 > nodes) return false;
        stack.push_back(l);
        stack.push_back(r);
    }
    if (static_cast<int>(order.size()) != nodes) return false;
    std::reverse(order.begin(), order.end());
    return true;
}

// Climbs parent links from v, so the cost is the depth of v and the links must lead to a root.
bool TimeTree::isDescendant(int v, int top) const {
    for (int u = v; u >= 0; u = parents[u]) {
        if (u == top) return true;
    }
    return false;
}

// Tests links only, not ages; why is written only on failure.
bool TimeTree::isValid(std::string* why) const {
    auto fail = [why](const std::string& text) {
        if (why != nullptr) *why = text;
        return false;
    };
    const int count = numberOfNodes();
    if (tips < 1 || count != 2 * tips - 1) return fail("the node count is not 2n - 1");
    if (rootNode < 0 || rootNode >= count || parents[rootNode] != -1) {
        return fail("the root is not a node without parent");
    }
    // Only in a tree of one tip may the root be a tip.
    if (tips > 1 && isTip(rootNode)) return fail("the root is a tip");
    for (int v = 0; v < count; ++v) {
        if (isTip(v)) {
            if (lefts[v] != -1 || rights[v] != -1) return fail("a tip has children");
        } else {
            const int l = lefts[v], r = rights[v];
            if (l < 0 || r < 0 || l >= count || r >= count || l == r) {
                return fail("inner node " + std::to_string(v) + " lacks two children");
            }
            if (parents[l] != v || parents[r] != v) {
                return fail("a child of node " + std::to_string(v) + " names another parent");
            }
        }
        if (v != rootNode && parents[v] < 0) return fail("a second node without parent");
    }
    std::vector<int> order;
    postOrder(order);
    // The checks above give each node one parent, so this walk ends; a cycle detached from the
    // root passes them and shows up here as a short count.
    if (static_cast<int>(order.size()) != count) return fail("not every node is below the root");
    return true;
}

bool TimeTree::operator==(const TimeTree& other) const {
    // Copies share the pointer, which spares them comparing the strings.
    const bool sameNames = names == other.names || (names && other.names && *names == *other.names);
    // Node numbers count: the same shape with inner nodes numbered differently is unequal. Ages
    // must match exactly, without tolerance.
    return tips == other.tips && rootNode == other.rootNode && parents == other.parents &&
           lefts == other.lefts && rights == other.rights && ages == other.ages && sameNames;
}
