/*
 * Sorts the inner nodes of a tree into wide and small ones and numbers the distinct pairs of child
 * patterns below the small ones. reserve sizes the buffers and forgets the last tree; update then
 * walks the nodes, reuses what is unchanged and numbers the rest through one shared table. A
 * parent reads the kinds, counts and maps of its children, so these must come first in the order.
 */
#include "substitution/SmallSubtrees.h"

#include <algorithm>

void SmallSubtrees::reserve(int taxa, std::size_t padded, std::size_t blockSize,
                            std::size_t limit) {
    taxa_ = taxa;
    padded_ = padded;
    blockSize_ = blockSize;
    limit_ = limit;
    known_ = false;
    const std::size_t nT = static_cast<std::size_t>(taxa);
    const std::size_t nodes = nT == 0 ? 0 : 2 * nT - 1;
    const std::size_t innerNodes = nT == 0 ? 0 : nT - 1;
    lefts_.assign(nodes, -1);
    rights_.assign(nodes, -1);
    reshaped_.assign(nodes, 0);
    kinds_.assign(nodes, kWide);
    std::fill_n(kinds_.begin(), nT, kTip);
    ownCount_.assign(nodes, 0);
    wide_.reserve(nodes);
    small_.reserve(nodes);
    // Allocated, not filled: a node that is never small never touches its part.
    maps_.reset(new uint32_t[innerNodes * padded + 1]);
    pairs_.reset(new uint32_t[innerNodes * 2 * limit + 1]);
    // The 256 extra entries leave room for a pair of tips, 16 * 16 codes, whatever the pattern
    // count.
    tableIds_.assign(4 * padded + 256, 0);
    tableStamps_.assign(4 * padded + 256, 0);
}

bool SmallSubtrees::update(const std::vector<int>& order, const std::vector<int>& lefts,
                           const std::vector<int>& rights, int root, const int32_t* codes) {
    // The codes are not compared: new ones under an unchanged tree take effect only after reserve
    // has cleared known_.
    if (known_ && root == root_ && lefts == lefts_ && rights == rights_) return false;
    const std::size_t nT = static_cast<std::size_t>(taxa_);
    const std::size_t B = blockSize_;
    wide_.clear();
    small_.clear();
    for (int v : order) {
        const int l = lefts[v], r = rights[v];
        // Becoming or ceasing to be the root also counts as a change, because the root is made
        // wide whatever its children are.
        const bool same = known_ && l == lefts_[v] && r == rights_[v] && !reshaped_[l] &&
                          !reshaped_[r] && (v == root) == (v == root_);
        reshaped_[v] = same ? 0 : 1;
        if (same) {
            (kinds_[v] == kSmall ? small_ : wide_).push_back(v);
            continue;
        }
        kinds_[v] = kWide;
        // The root is wide: the blocks start from it.
        if (kinds_[l] == kWide || kinds_[r] == kWide || v == root) {
            wide_.push_back(v);
            continue;
        }
        const std::size_t ml = kinds_[l] == kTip ? 16 : ownCount_[l];
        const std::size_t mr = kinds_[r] == kTip ? 16 : ownCount_[r];
        // The table is indexed by pair, so the ml * mr possible keys must fit; otherwise the node
        // goes wide without its patterns being counted.
        if (ml * mr > tableIds_.size()) {
            wide_.push_back(v);
            continue;
        }
        // A new stamp empties the table without clearing it, as entries count only when they carry
        // the current one. After wrapping to 0, old stamps could match again, so they are cleared
        // and counting restarts at 1.
        if (++stamp_ == 0) {
            std::fill(tableStamps_.begin(), tableStamps_.end(), 0);
            stamp_ = 1;
        }
        const uint32_t* mapL = maps_.get() + (kinds_[l] == kTip ? 0 : slot(l)) * padded_;
        const uint32_t* mapR = maps_.get() + (kinds_[r] == kTip ? 0 : slot(r)) * padded_;
        uint32_t* map = maps_.get() + slot(v) * padded_;
        uint32_t* pair = pairs_.get() + slot(v) * 2 * limit_;
        std::size_t count = 0;
        bool small = true;
        for (std::size_t k = 0; k < padded_ && small; ++k) {
            const std::size_t block = k / B, lane = k % B;
            const uint32_t a =
                kinds_[l] == kTip ? uint32_t(codes[(block * nT + l) * B + lane]) : mapL[k];
            const uint32_t b =
                kinds_[r] == kTip ? uint32_t(codes[(block * nT + r) * B + lane]) : mapR[k];
            // b is below mr, so distinct pairs get distinct keys: codes 3 and 5 of two tips give 3
            // * 16 + 5 = 53.
            const std::size_t key = a * mr + b;
            if (tableStamps_[key] != stamp_) {
                // A node with exactly limit_ pairs stays small; one more new pair makes it wide,
                // and its half-filled map is then not to be read.
                if (count == limit_) {
                    small = false;
                    break;
                }
                tableStamps_[key] = stamp_;
                tableIds_[key] = static_cast<uint32_t>(count);
                pair[2 * count] = a;
                pair[2 * count + 1] = b;
                ++count;
            }
            map[k] = tableIds_[key];
        }
        if (small) {
            kinds_[v] = kSmall;
            ownCount_[v] = static_cast<uint32_t>(count);
            small_.push_back(v);
        } else {
            wide_.push_back(v);
        }
    }
    lefts_ = lefts;
    rights_ = rights;
    root_ = root;
    known_ = true;
    return true;
}
