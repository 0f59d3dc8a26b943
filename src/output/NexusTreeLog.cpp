/*
 * Builds NEXUS text for a taxon list and a series of trees and passes it to an AppendFile. create
 * or reopenForResume has to come first, because they set the tip count that writeTree checks.
 * After that, writeTree adds one statement per call and finish closes the block; both write
 * straight into the file's buffer and then call appended().
 */
#include "output/NexusTreeLog.h"

#include <cassert>
#include <charconv>
#include <vector>

#include "output/NumberText.h"
#include "tree/TimeTree.h"

namespace {

// Explicit ASCII ranges keep the answer independent of the locale; a blank or a byte outside ASCII
// makes the name need quotes.
bool isPlain(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

void appendWord(std::string& out, const std::string& name) {
    if (isPlain(name)) {
        out += name;
        return;
    }
    out += '\'';
    for (char c : name) {
        // Doubling keeps an inner quote from ending the word: O'Brien becomes 'O''Brien', and an
        // empty name becomes ''.
        if (c == '\'') out += '\'';
        out += c;
    }
    out += '\'';
}

void appendInteger(std::string& out, long long v) {
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room here.
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

}  // namespace

std::string NexusTreeLog::word(const std::string& name) {
    std::string out;
    appendWord(out, name);
    return out;
}

std::string NexusTreeLog::header(const std::vector<std::string>& tipNames) {
    std::string h = "#NEXUS\nBegin taxa;\n\tDimensions ntax=";
    appendInteger(h, static_cast<long long>(tipNames.size()));
    h += ";\n\tTaxlabels\n";
    for (const std::string& name : tipNames) {
        h += "\t\t";
        appendWord(h, name);
        h += '\n';
    }
    h += "\t\t;\nEnd;\nBegin trees;\n\tTranslate\n";
    for (std::size_t i = 0; i < tipNames.size(); ++i) {
        h += "\t\t";
        // These numbers must agree with appendNewick, which writes tip v as v + 1: the name at
        // index 0 is 1 in both places.
        appendInteger(h, static_cast<long long>(i + 1));
        h += ' ';
        appendWord(h, tipNames[i]);
        if (i + 1 < tipNames.size()) h += ',';
        h += '\n';
    }
    h += "\t\t;\n";
    return h;
}

bool NexusTreeLog::create(const std::string& path, const std::vector<std::string>& tipNames,
                          bool overwrite, std::string& message) {
    tipCount = tipNames.size();
    return file.create(path, header(tipNames), overwrite, message);
}

bool NexusTreeLog::reopenForResume(const std::string& path,
                                   const std::vector<std::string>& tipNames,
                                   std::uint64_t byteLength, std::optional<std::uint64_t> checksum,
                                   std::string& message) {
    tipCount = tipNames.size();
    return file.reopen(path, header(tipNames), byteLength, checksum, message);
}

void NexusTreeLog::appendNewick(std::string& out, const TimeTree& tree, bool translated) {
    // An empty tree has no root to start from, so out stays as it was.
    if (tree.numberOfNodes() == 0) return;
    // Each frame is a node and how far its text has got: 0 not begun, 1 after the left
    // subtree, 2 after the right one.
    struct Frame {
        int node;
        int phase;
    };
    std::vector<Frame> stack;
    stack.push_back({tree.root(), 0});
    while (!stack.empty()) {
        Frame& f = stack.back();
        const int v = f.node;
        bool done = false;
        if (tree.isTip(v)) {
            if (translated)
                appendInteger(out, static_cast<long long>(v) + 1);
            else
                appendWord(out, tree.name(v));
            done = true;
        } else if (f.phase == 0) {
            out += '(';
            // The phase is advanced before the push, because push_back may move the stack's
            // storage and leave f dangling.
            f.phase = 1;
            stack.push_back({tree.left(v), 0});
        } else if (f.phase == 1) {
            out += ',';
            f.phase = 2;
            stack.push_back({tree.right(v), 0});
        } else {
            out += ')';
            done = true;
        }
        if (done) {
            // The root has a negative parent index and so gets no length. For a root over tips 0
            // and 1, the translated text grows as "(", "1:0.1", ",", "2:0.1", ")".
            if (tree.parent(v) >= 0) {
                out += ':';
                NumberText::append(out, tree.branchLength(v));
            }
            stack.pop_back();
        }
    }
}

std::string NexusTreeLog::newick(const TimeTree& tree, bool translated) {
    std::string out;
    appendNewick(out, tree, translated);
    return out;
}

void NexusTreeLog::writeTree(long long state, const TimeTree& tree) {
    // Checked only in builds with assertions on; a different tip count would not fit the Translate
    // table.
    assert(static_cast<std::size_t>(tree.numberOfTips()) == tipCount);
    std::string& out = file.buffer();
    out += "tree STATE_";
    appendInteger(out, state);
    out += " = [&R] ";
    appendNewick(out, tree, true);
    out += ";\n";
    file.appended();
}

// Belongs after the last writeTree, since a later tree would stand outside the trees block.
void NexusTreeLog::finish() {
    file.buffer() += "End;\n";
    file.appended();
}
