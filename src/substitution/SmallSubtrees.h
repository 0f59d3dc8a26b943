#ifndef QUORVANTA_SUBSTITUTION_SMALLSUBTREES_H
#define QUORVANTA_SUBSTITUTION_SMALLSUBTREES_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// The inner nodes of a tree whose values a likelihood's gradient computes once per pattern of
// their own subtree rather than once per pattern of the alignment. A node's partial
// likelihoods depend only on the tip characters below it, and near the tips a subtree shows few
// distinct columns of the alignment ("own patterns").
//
// Every node is a tip, wide or small. An inner node is small when its children are tips or
// small nodes, it is not the root, and its subtree shows at most `limit` own patterns; every
// other inner node is wide. The own patterns of a small node are the distinct pairs (left
// child's own pattern, right child's own pattern; a tip's own pattern is its character's code,
// 0..15) in order of first appearance over the alignment's patterns. map(v)[k] is the own
// pattern of the alignment's pattern k (k below the padded pattern count), and pairs(v)[2i],
// pairs(v)[2i + 1] are the children's own patterns of own pattern i.
//
// The codes are laid out in blocks, as the kernels read them: codes[(block * taxa + tip) *
// blockSize + lane] is the code of pattern block * blockSize + lane at that tip.
//
// Invariants: after update(), kind, ownCount, map and pairs describe the tree whose inner
// nodes have the children last passed; wideOrder and smallOrder hold the wide and the small
// inner nodes, children before parents. Every buffer is sized by reserve() (a quarter of the
// patterns per inner node for the maps' own patterns is allocated but touched only by the nodes
// that are small), so update() allocates nothing.
class SmallSubtrees {
  public:
    static constexpr uint8_t kTip = 0, kWide = 1, kSmall = 2;

    // Room for trees of `taxa` tips over `padded` patterns in blocks of `blockSize`, a small
    // node having at most `limit` own patterns.
    void reserve(int taxa, std::size_t padded, std::size_t blockSize, std::size_t limit);

    // The shapes of the tree whose inner nodes, in `order` (children first), have the children
    // lefts[v], rights[v], found again only where these differ from the last call's (so that a
    // move of the ages alone never pays for it): a node whose children, their subtrees and its
    // being the root are as they were keeps its kind, own patterns and map, which depend on
    // nothing else (a topology move reshapes the subtrees on a path or two, mostly wide nodes
    // near the root). Returns whether anything was found again.
    bool update(const std::vector<int>& order, const std::vector<int>& lefts,
                const std::vector<int>& rights, int root, const int32_t* codes);

    uint8_t kind(int v) const { return kinds_[static_cast<std::size_t>(v)]; }
    const uint8_t* kinds() const { return kinds_.data(); }
    uint32_t ownCount(int v) const { return ownCount_[static_cast<std::size_t>(v)]; }
    std::size_t limit() const { return limit_; }
    const std::vector<int>& wideOrder() const { return wide_; }
    const std::vector<int>& smallOrder() const { return small_; }

    // The maps of all inner nodes, mapStride() entries each, the first inner node's first.
    const uint32_t* maps() const { return maps_.get(); }
    std::size_t mapStride() const { return padded_; }
    const uint32_t* map(int v) const { return maps_.get() + slot(v) * padded_; }
    const uint32_t* pairs(int v) const { return pairs_.get() + slot(v) * 2 * limit_; }

  private:
    std::size_t slot(int v) const { return static_cast<std::size_t>(v - taxa_); }

    int taxa_ = 0;
    std::size_t padded_ = 0, blockSize_ = 1, limit_ = 0;
    bool known_ = false;
    int root_ = -1;
    std::vector<int> lefts_, rights_;
    std::vector<uint8_t> reshaped_;  // by update(): the node's subtree differs from the last
    std::vector<uint8_t> kinds_;
    std::vector<uint32_t> ownCount_;
    std::vector<int> wide_, small_;
    std::unique_ptr<uint32_t[]> maps_, pairs_;
    std::vector<uint32_t> tableIds_, tableStamps_;  // the numbering of the children's pairs
    uint32_t stamp_ = 0;
};

#endif
