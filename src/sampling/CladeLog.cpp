/*
 * Reads a clade given as text into tip indices, then looks it up on trees handed in one at a time.
 * parse turns taxon names into their positions in the alignment. append finds a clade's common
 * ancestor in one pass from the tips up and pushes two values per clade, in the order in which
 * columns names them, so the two must stay in step. The node buffers are members reused from call
 * to call, so two threads must not call append on one object at once.
 */
#include "sampling/CladeLog.h"

#include <algorithm>

#include "tree/TimeTree.h"
#include "util/MessageText.h"

CladeLog::CladeLog(std::vector<Clade> c) : clades(std::move(c)) {}

bool CladeLog::parse(const std::string& text, const std::vector<std::string>& taxa, Clade& clade,
                     std::string& message, const std::string& option) {
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) {
        message =
            "Error: --log-clade expects NAME=TAXON,TAXON,..., found " + MessageText::quoted(text);
        return false;
    }
    clade.name = text.substr(0, eq);
    clade.tips.clear();
    const std::string where = "Error: " + option + " " + MessageText::quoted(clade.name) + ": ";
    std::size_t start = eq + 1;
    // ALL must be the whole text after '='; with fewer than two taxa it falls through and is
    // looked up as an ordinary name.
    if (text.compare(start, std::string::npos, "ALL") == 0 && taxa.size() >= 2) {
        for (std::size_t t = 0; t < taxa.size(); ++t) clade.tips.push_back(static_cast<int>(t));
        return true;
    }
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string name =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const auto found = std::find(taxa.begin(), taxa.end(), name);
        if (found == taxa.end()) {
            message = where + "the taxon " + MessageText::quoted(name) + " is not in the alignment";
            return false;
        }
        const int tip = static_cast<int>(found - taxa.begin());
        if (std::find(clade.tips.begin(), clade.tips.end(), tip) != clade.tips.end()) {
            message = where + "the taxon " + MessageText::quoted(name) + " is given twice";
            return false;
        }
        clade.tips.push_back(tip);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (clade.tips.size() < 2) {
        message = where + "a clade needs at least two taxa";
        return false;
    }
    return true;
}

std::vector<std::string> CladeLog::columns() const {
    std::vector<std::string> out;
    for (const Clade& c : clades) {
        out.push_back("age(" + c.name + ")");
        out.push_back("monophyletic(" + c.name + ")");
    }
    return out;
}

// Two counts climb the tree: inClade has the clade's tips under a node, below has all tips under
// it. For the tree ((0,2),1) and tips 0 and 1, the inner node gets 1 and 2 and the root 2 and 3,
// so the root is returned and monophyletic is false. A tip listed twice would make k unreachable.
int CladeLog::ancestor(const TimeTree& tree, const std::vector<int>& tips,
                       std::vector<int>& order, std::vector<int>& inClade, std::vector<int>& below,
                       bool& monophyletic) {
    tree.postOrder(order);
    const std::size_t nodes = static_cast<std::size_t>(tree.numberOfNodes());
    inClade.assign(nodes, 0);
    below.assign(nodes, 0);
    for (int t : tips) inClade[static_cast<std::size_t>(t)] = 1;
    const int k = static_cast<int>(tips.size());
    // Children come before parents, so the first node holding every tip of the clade is their
    // most recent common ancestor.
    for (int v : order) {
        const std::size_t s = static_cast<std::size_t>(v);
        if (tree.isTip(v)) {
            below[s] = 1;
            continue;
        }
        const std::size_t l = static_cast<std::size_t>(tree.left(v));
        const std::size_t r = static_cast<std::size_t>(tree.right(v));
        inClade[s] = inClade[l] + inClade[r];
        below[s] = below[l] + below[r];
        // Equal counts mean that no tip from outside the clade lies under v.
        if (inClade[s] == k) {
            monophyletic = below[s] == k;
            return v;
        }
    }
    monophyletic = false;
    return tree.root();
}

void CladeLog::append(const TimeTree& tree, std::vector<double>& out) {
    for (const Clade& c : clades) {
        bool monophyletic = false;
        const int v = ancestor(tree, c.tips, order, inClade, below, monophyletic);
        out.push_back(tree.age(v));
        out.push_back(monophyletic ? 1.0 : 0.0);
    }
}
