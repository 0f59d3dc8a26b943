#include "sampling/CladeLog.h"

#include <algorithm>

#include "tree/TimeTree.h"
#include "util/MessageText.h"

CladeLog::CladeLog(std::vector<Clade> c) : clades(std::move(c)) {}

bool CladeLog::parse(const std::string& text, const std::vector<std::string>& taxa, Clade& clade,
                     std::string& message) {
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) {
        message =
            "Error: --log-clade expects NAME=TAXON,TAXON,..., found " + MessageText::quoted(text);
        return false;
    }
    clade.name = text.substr(0, eq);
    clade.tips.clear();
    const std::string where = "Error: --log-clade " + MessageText::quoted(clade.name) + ": ";
    std::size_t start = eq + 1;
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

void CladeLog::append(const TimeTree& tree, std::vector<double>& out) {
    tree.postOrder(order);
    const std::size_t nodes = static_cast<std::size_t>(tree.numberOfNodes());
    inClade.assign(nodes, 0);
    below.assign(nodes, 0);
    for (const Clade& c : clades) {
        std::fill(inClade.begin(), inClade.end(), 0);
        for (int t : c.tips) inClade[static_cast<std::size_t>(t)] = 1;
        const int k = static_cast<int>(c.tips.size());
        // Children come before parents, so the first node holding every tip of the clade is
        // their most recent common ancestor.
        int ancestor = tree.root();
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
            if (inClade[s] == k) {
                ancestor = v;
                break;
            }
        }
        out.push_back(tree.age(ancestor));
        out.push_back(below[static_cast<std::size_t>(ancestor)] == k ? 1.0 : 0.0);
    }
}
