#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/Alignment.h"
#include "output/NexusTreeLog.h"
#include "support/TestSupport.h"
#include "tree/NewickTreeReader.h"
#include "tree/TimeTree.h"
#include "tree/Tree.h"

using testing_support::readFile;
using testing_support::ScratchDirectory;
using testing_support::treeFromNewick;

namespace {

TimeTree timeTree(const std::string& newick, const std::vector<std::string>& names) {
    std::unique_ptr<Tree> tree(treeFromNewick(newick));
    TimeTree t;
    std::string message;
    EXPECT_TRUE(TimeTree::fromTree(*tree, names, t, message)) << message;
    return t;
}

// The whole file of a short run: header, translate table in row order (not the tree's order),
// quoted names, children in the tree's order, branch lengths as differences of the ages (0.3 -
// 0.1 is 0.19999999999999998, not the 0.2 of the start tree's text) and the closing "End;".
TEST(NexusTreeLog, WritesTheHeaderTreesAndEnd) {
    const std::vector<std::string> names = {"A", "B c", "it's"};
    TimeTree t = timeTree("((B c:0.1,A:0.1):0.2,it's:0.3);", names);
    ScratchDirectory dir;
    NexusTreeLog log;
    std::string message;
    ASSERT_TRUE(log.create(dir.file("run.trees"), names, false, message)) << message;
    log.writeTree(0, t);
    t.setAge(t.root(), 1e300);
    log.writeTree(1000, t);
    log.finish();
    ASSERT_TRUE(log.close(message)) << message;
    EXPECT_EQ(readFile(dir.file("run.trees")),
              "#NEXUS\n"
              "Begin taxa;\n"
              "\tDimensions ntax=3;\n"
              "\tTaxlabels\n"
              "\t\tA\n"
              "\t\t'B c'\n"
              "\t\t'it''s'\n"
              "\t\t;\n"
              "End;\n"
              "Begin trees;\n"
              "\tTranslate\n"
              "\t\t1 A,\n"
              "\t\t2 'B c',\n"
              "\t\t3 'it''s'\n"
              "\t\t;\n"
              "tree STATE_0 = [&R] ((2:0.1,1:0.1):0.19999999999999998,3:0.3);\n"
              "tree STATE_1000 = [&R] ((2:0.1,1:0.1):1e+300,3:1e+300);\n"
              "End;\n");
    EXPECT_EQ(NexusTreeLog::newick(t, false), "(('B c':0.1,A:0.1):1e+300,'it''s':1e+300)");
}

TEST(NexusTreeLog, NamesThatAreNotPlainWordsAreQuoted) {
    struct Case {
        const char* name;
        const char* word;
    } cases[] = {
        {"Homo_sapiens", "Homo_sapiens"},
        {"Pan.troglodytes-2", "Pan.troglodytes-2"},
        {"42", "42"},
        {"", "''"},
        {"B c", "'B c'"},
        {"it's", "'it''s'"},
        {"''", "''''''"},
        {"(x)", "'(x)'"},
        {"a,b", "'a,b'"},
        {"a:b", "'a:b'"},
        {"a;b", "'a;b'"},
        {"[x]", "'[x]'"},
        {"a=b", "'a=b'"},
        {"\"q\"", "'\"q\"'"},
        {"a\tb", "'a\tb'"},
        {"Ma\xC3\xAFs", "'Ma\xC3\xAFs'"},  // UTF-8 bytes are not plain
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NexusTreeLog::word(c.name), c.word);
    }
}

// Replaces every tip number of a translated tree by its name, as a NEXUS reader does.
std::string untranslate(const std::string& text, const std::map<std::string, std::string>& names) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const bool labelStart = (i == 0 || text[i - 1] == '(' || text[i - 1] == ',');
        if (labelStart && std::isdigit(static_cast<unsigned char>(text[i]))) {
            std::size_t j = i;
            while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
            out += names.at(text.substr(i, j - i));
            i = j;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// A simulated tree written to the log and read back by the project's Newick reader after the
// numbers are translated: same tips, same shape, same ages (up to the rounding of adding the
// branch lengths back up), so no number or branch is lost or misplaced.
TEST(NexusTreeLog, TreesReadBackThroughTheNewickReader) {
    testing_support::SimulatedData data = testing_support::simulate(20, 1, 3, 1.0);
    std::unique_ptr<Tree> tree(data.tree);
    std::unique_ptr<Alignment> unused(data.alignment);
    std::vector<std::string> names;
    for (int i = 19; i >= 0; --i) names.push_back("taxon" + std::to_string(i));
    TimeTree t;
    std::string message;
    ASSERT_TRUE(TimeTree::fromTree(*tree, names, t, message)) << message;

    ScratchDirectory dir;
    NexusTreeLog log;
    ASSERT_TRUE(log.create(dir.file("r.trees"), names, false, message)) << message;
    log.writeTree(0, t);
    ASSERT_TRUE(log.close(message)) << message;
    const std::vector<std::string> lines = testing_support::lines(readFile(dir.file("r.trees")));

    std::map<std::string, std::string> translate;
    std::string treeLine;
    for (const std::string& line : lines) {
        if (line.rfind("\t\t", 0) == 0 && line.find(' ') != std::string::npos) {
            const std::size_t blank = line.find(' ');
            std::string name = line.substr(blank + 1);
            if (!name.empty() && name.back() == ',') name.pop_back();
            translate[line.substr(2, blank - 2)] = name;
        }
        if (line.rfind("tree STATE_0 = [&R] ", 0) == 0) treeLine = line.substr(20);
    }
    ASSERT_EQ(translate.size(), 20u);
    ASSERT_FALSE(treeLine.empty());

    std::unique_ptr<Tree> back(treeFromNewick(untranslate(treeLine, translate)));
    TimeTree u;
    ASSERT_TRUE(TimeTree::fromTree(*back, names, u, message)) << message;
    ASSERT_EQ(u.numberOfNodes(), t.numberOfNodes());
    for (int v = 0; v < t.numberOfNodes(); ++v) {
        SCOPED_TRACE(v);
        EXPECT_EQ(u.parent(v), t.parent(v));
        EXPECT_EQ(u.left(v), t.left(v));
        EXPECT_NEAR(u.age(v), t.age(v), 1e-12 * t.height());
    }
}

// A caterpillar of 100,000 tips: the writer keeps its own stack, so depth costs no recursion.
TEST(NexusTreeLog, DeepTreesAreWrittenWithoutRecursion) {
    const int n = 100000;
    std::vector<std::string> names(n);
    for (int i = 0; i < n; ++i) names[i] = "t" + std::to_string(i);
    TimeTree t(names);
    int below = 0;
    for (int k = 1; k < n; ++k) {
        const int v = n + k - 1;
        t.setChildren(v, below, k);
        t.setAge(v, k);
        below = v;
    }
    t.setRoot(below);
    ASSERT_TRUE(t.isValid());
    const std::string text = NexusTreeLog::newick(t, true);
    EXPECT_EQ(text.compare(0, 12, "(((((((((((("), 0);
    EXPECT_EQ(text.substr(text.size() - 17), "):1,100000:99999)");
    EXPECT_EQ(std::count(text.begin(), text.end(), '('), n - 1);
}

// Resuming cuts the log back to the checkpoint's length, which drops an "End;" and trees
// written after it; a log of other taxa is refused.
TEST(NexusTreeLog, ResumeCutsBackAndRefusesAnotherTaxonSet) {
    const std::vector<std::string> names = {"A", "B"};
    TimeTree t = timeTree("(A:1,B:1);", names);
    ScratchDirectory dir;
    const std::string path = dir.file("r.trees");
    std::string message;
    std::uint64_t atCheckpoint = 0;
    {
        NexusTreeLog log;
        ASSERT_TRUE(log.create(path, names, false, message)) << message;
        log.writeTree(0, t);
        ASSERT_TRUE(log.flush(message));
        atCheckpoint = log.size();
        log.writeTree(10, t);
        log.finish();
        ASSERT_TRUE(log.close(message));
    }
    {
        NexusTreeLog log;
        ASSERT_FALSE(log.reopenForResume(path, {"A", "C"}, atCheckpoint, std::nullopt, message));
        EXPECT_EQ(message, "Error: \"" + path +
                               "\" does not begin with the header this run writes (another "
                               "analysis?)");
        ASSERT_TRUE(log.reopenForResume(path, names, atCheckpoint, std::nullopt, message))
            << message;
        EXPECT_EQ(log.size(), atCheckpoint);
        log.writeTree(10, t);
        log.finish();
        ASSERT_TRUE(log.close(message));
    }
    const std::string text = readFile(path);
    EXPECT_EQ(text.substr(NexusTreeLog::header(names).size()),
              "tree STATE_0 = [&R] (1:1,2:1);\ntree STATE_10 = [&R] (1:1,2:1);\nEnd;\n");
}

}  // namespace
