// The inputs of a run: what the alignment may hold, and how the start tree is matched to its
// rows by name.

#include <gtest/gtest.h>

#include <sstream>

#include "sampling/AnalysisInput.h"

namespace {

struct InputCase {
    const char* what;
    const char* phylip;
    const char* newick;  // null: no start tree
    const char* error;   // a part of the message, or null when the input is fine
};

TEST(AnalysisInputTest, AlignmentsAndStartTrees) {
    const InputCase cases[] = {
        {"lower case is upper case", "3 4\na acgt\nb ACGN\nc ac-?\n", "((a:1,b:1):1,c:2);",
         nullptr},
        {"a digit", "3 4\na ACGT\nb AC7T\nc ACGT\n", nullptr,
         "\"in.phy\": taxon \"b\", site 3: '7' is not a nucleotide code"},
        {"a dot", "2 2\na A.\nb AC\n", nullptr, "taxon \"a\", site 2: '.'"},
        {"a star", "2 2\na AC\nb *C\n", nullptr, "taxon \"b\", site 1: '*'"},
        {"a single taxon", "1 2\na AC\n", nullptr, "a tree needs at least two"},
        {"a name twice", "2 2\na AC\na AG\n", nullptr, "the taxon name \"a\" is given to two rows"},
        {"a tip without a row", "3 1\na A\nb A\nc A\n", "((a:1,b:1):1,x:2);",
         "tips without a row of their own: \"x\"; rows without a tip: \"c\""},
        {"a tip twice", "3 1\na A\nb A\nc A\n", "((a:1,a:1):1,c:2);", "\"a\""},
        {"a negative branch", "3 1\na A\nb A\nc A\n", "((a:1,b:-1):1,c:2);",
         "older than its parent"},
        {"no tree", "2 1\na A\nb A\n", "\n\n", "\"in.tre\" holds no tree"},
        {"a tree the reader refuses", "2 1\na A\nb A\n", "((a:1),b:1);", "Error:"},
        {"support values on inner nodes are passed over", "3 1\na A\nb A\nc A\n",
         "((a:1,b:1)0.95:1,c:2)100;", nullptr},
        {"an unclosed group names the file and line", "3 1\na A\nb A\nc A\n", "\n((a:1,b:1):1,c:2;",
         "Error: \"in.tre\" line 2: We expect to finish at the root node"},
    };
    for (const InputCase& c : cases) {
        std::istringstream phylip(c.phylip);
        std::unique_ptr<Alignment> alignment;
        std::string message;
        bool ok = AnalysisInput::readAlignment(phylip, "in.phy", alignment, message);
        if (ok && c.newick != nullptr) {
            std::istringstream newick(c.newick);
            TimeTree tree;
            ok = AnalysisInput::readStartTree(newick, "in.tre", *alignment, tree, message);
        }
        if (c.error == nullptr) {
            EXPECT_TRUE(ok) << c.what << ": " << message;
        } else {
            EXPECT_FALSE(ok) << c.what;
            EXPECT_NE(message.find(c.error), std::string::npos) << c.what << ": " << message;
            EXPECT_EQ(message.rfind("Error: ", 0), 0u) << c.what << ": " << message;
        }
    }
    std::istringstream phylip("2 3\na acg\nb ACG\n");
    std::unique_ptr<Alignment> alignment;
    std::string message;
    ASSERT_TRUE(AnalysisInput::readAlignment(phylip, "in.phy", alignment, message));
    EXPECT_EQ(alignment->getNucleotide(0, 0), 'A');
    EXPECT_EQ(alignment->getNucleotide(0, 2), 'G');
}

}  // namespace
