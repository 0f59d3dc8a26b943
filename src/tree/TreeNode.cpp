#include "tree/TreeNode.h"

#include <utility>
#include <vector>

TreeNode::TreeNode()
    : parent(nullptr), leftChild(nullptr), rightChild(nullptr), index(0), age(0.0) {}

TreeNode::TreeNode(const TreeNode& source)
    : parent(source.parent),
      leftChild(nullptr),
      rightChild(nullptr),
      index(source.index),
      age(source.age),
      name(source.name) {
    try {
        copyChildrenFrom(source);
    } catch (...) {
        // A destructor does not run for a constructor that throws: release what was copied.
        destroyChildren();
        throw;
    }
}

TreeNode& TreeNode::operator=(const TreeNode& source) {
    if (this == &source) return *this;
    // The source may lie inside this node's subtree (freeing the children first would free it)
    // or this node inside the source's (copying in place would copy a growing structure), so the
    // copy is finished before anything here changes; the old children leave with it.
    TreeNode copy(source);
    std::swap(leftChild, copy.leftChild);
    std::swap(rightChild, copy.rightChild);
    if (leftChild != nullptr) leftChild->parent = this;
    if (rightChild != nullptr) rightChild->parent = this;
    parent = copy.parent;
    index = copy.index;
    age = copy.age;
    name.swap(copy.name);
    return *this;
}

TreeNode::~TreeNode() { destroyChildren(); }

void TreeNode::destroyChildren() {
    TreeNode* left = leftChild;
    TreeNode* right = rightChild;
    leftChild = nullptr;
    rightChild = nullptr;
    releaseSubtree(left, nullptr);
    releaseSubtree(right, nullptr);
}

void TreeNode::releaseSubtree(TreeNode* top, const TreeNode* keep) {
    if (top == nullptr || top == keep) return;
    // Detach every node from its children before deleting it, so that no destructor below
    // this one has anything left to recurse into.
    std::vector<TreeNode*> pending{top};
    while (!pending.empty()) {
        TreeNode* n = pending.back();
        pending.pop_back();
        for (TreeNode* child : {n->rightChild, n->leftChild}) {
            if (child != nullptr && child != keep) pending.push_back(child);
        }
        n->leftChild = nullptr;
        n->rightChild = nullptr;
        delete n;
    }
}

void TreeNode::copyChildrenFrom(const TreeNode& source) {
    std::vector<std::pair<const TreeNode*, TreeNode*>> pending{{&source, this}};
    while (!pending.empty()) {
        auto [from, to] = pending.back();
        pending.pop_back();
        for (int side = 0; side < 2; ++side) {
            const TreeNode* child = side == 0 ? from->leftChild : from->rightChild;
            if (child == nullptr) continue;
            // Attached before anything else can throw, so a failure leaves no node unowned.
            TreeNode* copy = new TreeNode();
            (side == 0 ? to->leftChild : to->rightChild) = copy;
            copy->parent = to;
            copy->index = child->index;
            copy->age = child->age;
            copy->name = child->name;
            pending.emplace_back(child, copy);
        }
    }
}

double TreeNode::getAge() const { return age; }

double TreeNode::getBranchLength() const {
    if (parent == nullptr) return 0.0;
    return parent->age - age;
}

int32_t TreeNode::getIndex() const { return index; }

TreeNode* TreeNode::getLeftChild() { return leftChild; }

TreeNode* TreeNode::getLeftChild() const { return leftChild; }

TreeNode* TreeNode::getRightChild() { return rightChild; }

TreeNode* TreeNode::getRightChild() const { return rightChild; }

TreeNode* TreeNode::getParent() { return parent; }

TreeNode* TreeNode::getParent() const { return parent; }

const std::string& TreeNode::getName() const { return name; }

bool TreeNode::isRoot() const { return parent == nullptr; }

bool TreeNode::isTip() const { return leftChild == nullptr && rightChild == nullptr; }

void TreeNode::setAge(double a) { age = a; }

void TreeNode::setIndex(std::size_t i) { index = static_cast<int32_t>(static_cast<uint32_t>(i)); }

void TreeNode::setName(const std::string& n) { name = n; }

void TreeNode::setParent(TreeNode* p) { parent = p; }

void TreeNode::setLeftChild(TreeNode* c) {
    if (c == leftChild) return;
    TreeNode* old = leftChild;
    leftChild = c;
    releaseSubtree(old, c);
}

void TreeNode::setRightChild(TreeNode* c) {
    if (c == rightChild) return;
    TreeNode* old = rightChild;
    rightChild = c;
    releaseSubtree(old, c);
}
