/*
 * Reads a sampler run back from its files, runs programs as child processes, and estimates means
 * with their errors. readSamplerOutput clears the output and calls readLog, which fills the
 * columns and states; readTrees then checks each tree against those states, so the log must be
 * read first. Both readers stop at the first line they reject, with a message that names it, and
 * leave the output partly filled. SamplerOutput::column picks one trace out of the result, in the
 * form monteCarloEstimate takes.
 */
#include "support/SamplerRun.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <memory>

#include "summary/TraceSummary.h"
#include "support/TestSupport.h"
#include "tree/NewickTreeReader.h"
#include "tree/Tree.h"

namespace testing_support {

namespace {

// True only when the number takes up the whole text. from_chars skips no blanks and accepts no
// plus sign, so an empty field, " 5", "+5" and "5x" all fail.
template <typename T>
bool parseWhole(const std::string& text, T& value) {
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    return result.ec == std::errc() && result.ptr == end;
}

// Carriage returns count as blanks, so lines that end in CR LF read like the others. A text of
// blanks alone gives an empty string.
std::string trimmed(const std::string& s) {
    const std::size_t first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return std::string();
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

bool readLog(const std::string& path, SamplerOutput& out, std::string& message) {
    std::ifstream in(path);
    if (!in) {
        message = "cannot open \"" + path + "\"";
        return false;
    }
    std::string line;
    if (!std::getline(in, line)) {
        message = "\"" + path + "\" is empty";
        return false;
    }
    std::vector<std::string> header = splitAtTabs(line);
    if (header.empty() || header[0] != "state") {
        message = "\"" + path + "\" line 1: expected a header starting with state";
        return false;
    }
    // The state column is kept apart, so field c of a line belongs to columns[c - 1] and values[c
    // - 1].
    out.columns.assign(header.begin() + 1, header.end());
    out.values.assign(out.columns.size(), std::vector<double>());
    for (long long number = 2; std::getline(in, line); ++number) {
        const std::vector<std::string> fields = splitAtTabs(line);
        long long state = 0;
        // Requiring as many fields as the header has keeps every column as long as states, which
        // column() relies on when it indexes both with the same i.
        if (fields.size() != header.size() || !parseWhole(fields[0], state)) {
            message = "\"" + path + "\" line " + std::to_string(number) + ": not a sample line";
            return false;
        }
        out.states.push_back(state);
        for (std::size_t c = 1; c < fields.size(); ++c) {
            double v = 0.0;
            if (!parseWhole(fields[c], v)) {
                message = "\"" + path + "\" line " + std::to_string(number) + ": \"" + fields[c] +
                          "\" is not a number";
                return false;
            }
            out.values[c - 1].push_back(v);
        }
    }
    return true;
}

bool readTrees(const std::string& path, SamplerOutput& out, std::string& message) {
    std::ifstream in(path);
    if (!in) {
        message = "cannot open \"" + path + "\"";
        return false;
    }
    std::string line;
    bool inTranslate = false;
    bool ended = false;
    std::size_t sample = 0;
    NewickTreeReader reader;
    for (long long number = 1; std::getline(in, line); ++number) {
        const std::string where = "\"" + path + "\" line " + std::to_string(number) + ": ";
        const std::string text = trimmed(line);
        if (text == "Translate") {
            inTranslate = true;
            continue;
        }
        if (inTranslate) {
            if (text == ";") {
                inTranslate = false;
                continue;
            }
            // An entry "3 name," splits into 3 and "name". Without a blank, blank + 1 wraps to 0
            // and the name is the whole text, which does no harm because the check below rejects
            // the line.
            const std::size_t blank = text.find(' ');
            std::string name = text.substr(blank + 1);
            if (!name.empty() && name.back() == ',') name.pop_back();
            int k = 0;
            // The numbers must run 1, 2, 3 and so on without gaps, because taxon k is later looked
            // up by position, as bit k - 1.
            if (blank == std::string::npos || !parseWhole(text.substr(0, blank), k) ||
                k != int(out.taxa.size()) + 1) {
                message = where + "expected translation " + std::to_string(out.taxa.size() + 1);
                return false;
            }
            out.taxa.push_back(name);
            continue;
        }
        if (text == "End;") ended = true;
        if (text.compare(0, 5, "tree ") != 0) continue;
        const std::size_t equals = text.find(" = [&R] ");
        long long state = -1;
        // In "tree STATE_500 = [&R] (...);" the number starts at 11, after "tree " and "STATE_",
        // and the Newick text 8 characters after equals. The tests run in this order on purpose:
        // once "STATE_" has matched, the text is long enough for substr(11), and sample is
        // compared with the size before it indexes states.
        if (equals == std::string::npos || text.compare(5, 6, "STATE_") != 0 ||
            !parseWhole(text.substr(11, equals - 11), state) || sample >= out.states.size() ||
            state != out.states[sample]) {
            message = where + "expected the tree of state " +
                      (sample < out.states.size() ? std::to_string(out.states[sample]) : "(none)");
            return false;
        }
        TreeNode* root = nullptr;
        if (!reader.parseTree(text.substr(equals + 8), root, message, where) || root == nullptr) {
            if (root == nullptr && message.empty()) message = where + "no tree";
            return false;
        }
        Tree tree(root);
        // A clade is one 64-bit mask with a bit per taxon, so a 65th taxon would have no bit.
        if (out.taxa.size() > 64) {
            message = where + "more than 64 taxa";
            return false;
        }
        // The node list has the tips first, then the inner nodes after their children.
        const std::vector<TreeNode*>& nodes = tree.getNodeList();
        std::vector<uint64_t> mask(nodes.size(), 0);
        std::vector<uint64_t> clades;
        for (const TreeNode* node : nodes) {
            uint64_t m = 0;
            if (node->isTip()) {
                int k = 0;
                if (!parseWhole(node->getName(), k) || k < 1 || k > int(out.taxa.size())) {
                    message = where + "unknown taxon \"" + node->getName() + "\"";
                    return false;
                }
                m = uint64_t(1) << (k - 1);
            } else {
                // The children's masks are ready because of that order. Joining taxa 1 and 3 gives
                // 1 | 4 = 5.
                m = mask[node->getLeftChild()->getIndex()] |
                    mask[node->getRightChild()->getIndex()];
                // The root's clade holds all the tree's tips and says nothing about its shape, so
                // it is left out.
                if (!node->isRoot()) clades.push_back(m);
            }
            mask[node->getIndex()] = m;
        }
        // Sorted, two trees with the same clades give equal vectors, whatever order their nodes
        // were listed in.
        std::sort(clades.begin(), clades.end());
        out.clades.push_back(clades);
        ++sample;
    }
    // Catches a file that was cut short: fewer trees than log lines, or no closing End; after
    // them. Too many trees are already refused in the loop.
    if (sample != out.states.size() || !ended) {
        message = "\"" + path + "\": " + std::to_string(sample) + " trees for " +
                  std::to_string(out.states.size()) + " log lines" + (ended ? "" : ", no End;");
        return false;
    }
    return true;
}

}  // namespace

std::vector<double> SamplerOutput::column(const std::string& name, long long firstState) const {
    const auto it = std::find(columns.begin(), columns.end(), name);
    EXPECT_NE(it, columns.end()) << "no column " << name;
    // EXPECT_NE records the failure but doesn't return, so this keeps the end iterator from being
    // used as an index.
    if (it == columns.end()) return {};
    const std::vector<double>& all = values[std::size_t(it - columns.begin())];
    std::vector<double> kept;
    for (std::size_t i = 0; i < states.size(); ++i) {
        if (states[i] >= firstState) kept.push_back(all[i]);
    }
    return kept;
}

int runConcurrently(const std::string& program, const std::vector<std::string>& args,
                    const std::string& errorPath) {
    // The pointers borrow from program and args, which outlive the call. By convention the first
    // argument is the program itself, and a null pointer ends the list.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // The actions run in the order they were added, so descriptor 1 is already the file here.
    // Duplicating it, rather than opening the file twice, gives both streams one write position,
    // so neither overwrites the other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so program has to be a path. It returns an error number,
    // not -1.
    const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool readSamplerOutput(const std::string& prefix, bool withTrees, SamplerOutput& output,
                       std::string& message) {
    // The readers append to states, taxa and clades, so results of an earlier read must go first.
    output = SamplerOutput();
    if (!readLog(prefix + ".log", output, message)) return false;
    return !withTrees || readTrees(prefix + ".trees", output, message);
}

MonteCarloEstimate monteCarloEstimate(const std::vector<double>& values) {
    MonteCarloEstimate e;
    const std::size_t n = values.size();
    // No values give an estimate of all zeros instead of a division by zero.
    if (n == 0) return e;
    for (double v : values) e.mean += v;
    e.mean /= double(n);
    double squares = 0.0;
    for (double v : values) squares += (v - e.mean) * (v - e.mean);
    // Five values of 2 give an effective size of 5 and an error of 0. A single value is constant
    // too, and its deviation is set to 0 below because n - 1 would be 0.
    const bool constant =
        std::all_of(values.begin(), values.end(), [&](double v) { return v == values[0]; });
    e.effectiveSampleSize = constant ? double(n) : TraceSummary::effectiveSampleSize(values);
    const double sd = n > 1 ? std::sqrt(squares / double(n - 1)) : 0.0;
    e.standardError = sd / std::sqrt(e.effectiveSampleSize);
    return e;
}

}  // namespace testing_support
