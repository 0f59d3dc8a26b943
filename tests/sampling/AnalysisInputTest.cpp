// The inputs of a run: what the alignment may hold, and how the start tree is matched to its
// rows by name.

#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "sampling/AnalysisInput.h"
#include "support/TestSupport.h"

namespace {

// One row of the table test. The two defaulted members let plain rows stop at error; a row that
// sets requireUltrametric has to write its warning out as well, even when it is null. A null error
// or warning is checked too: it demands success or an empty warning.
struct InputCase {
    const char* what;
    const char* phylip;
    const char* newick;             // null: no start tree
    const char* error;              // a part of the message, or null when the input is fine
    const char* warning = nullptr;  // a part of the warning, or null when there is none
    // Handed to readStartTree. The tree ((a:1,b:0):1,c:1) appears with both settings: false
    // reshapes it and warns, true refuses it with an error.
    bool requireUltrametric = false;
};

TEST(AnalysisInputTest, AlignmentsAndStartTrees) {
    // Reshaping traced for (((a:1,b:1):1.5,c:2):1,d:2): b puts the inmost node at age 1, c the
    // next at 2 and d the root at 2. The branch above a and b becomes 2 - 1 = 1 instead of 1.5,
    // the one above a, b and c 2 - 2 = 0 instead of 1, hence two changes, the larger from 1 to 0.
    // In the rounding row a's branch changes by 0.00005 at height 1, inside the tolerance.
    const InputCase cases[] = {
        {"lower case is upper case", "3 4\na acgt\nb ACGN\nc ac-?\n", "((a:1,b:1):1,c:2);",
         nullptr},
        {"a digit", "3 4\na ACGT\nb AC7T\nc ACGT\n", nullptr,
         "\"in.phy\": taxon \"b\", site 3: '7' is not a nucleotide code"},
        {"a dot", "2 2\na A.\nb AC\n", nullptr, "taxon \"a\", site 2: '.'"},
        {"a star", "2 2\na AC\nb *C\n", nullptr, "taxon \"b\", site 1: '*'"},
        {"a single taxon", "1 2\na AC\n", nullptr, "a tree needs at least two"},
        {"a row beyond the header's taxa", "2 2\na AC\nb AC\nc AC\n", nullptr,
         "\"in.phy\" line 4: the header says 2 taxa, but row 3 follows (taxon \"c\")"},
        {"sites beyond the header's", "2 1\na AC\nb AC\n", nullptr,
         "line 2: the row of taxon \"a\" holds 2 characters by this line, more than the header's "
         "1 site; a name cannot hold blanks"},
        {"a name twice", "2 2\na AC\na AG\n", nullptr, "the taxon name \"a\" is given to two rows"},
        {"a tip without a row", "3 1\na A\nb A\nc A\n", "((a:1,b:1):1,x:2);",
         "tips without a row of their own: \"x\"; rows without a tip: \"c\""},
        {"a tip twice", "3 1\na A\nb A\nc A\n", "((a:1,a:1):1,c:2);", "\"a\""},
        {"a negative branch", "3 1\na A\nb A\nc A\n", "((a:1,b:-1):1,c:2);",
         "older than its parent"},
        {"no tree", "2 1\na A\nb A\n", "\n\n", "\"in.tre\" holds no tree"},
        // Not ultrametric: every tip at age 0, a node at its last member's age. Within 10^-4 of
        // the height is rounding; the largest change is named on the first tree.
        {"a tip's branch", "3 1\na A\nb A\nc A\n", "\n((a:1,b:0):1,c:1);\n", nullptr,
         "\"in.tre\": the first tree is not ultrametric, so the run starts from it reshaped, "
         "every tip at age 0 and each node at the age its last member gives: the branch of the "
         "tip \"a\" changes from 1 to 0 (--require-ultrametric refuses such a tree)"},
        {"refused when asked", "3 1\na A\nb A\nc A\n", "((a:1,b:0):1,c:1);",
         "\"in.tre\": the "
         "first tree is not ultrametric: with every tip at age 0, the branch of the tip \"a\" "
         "changes from 1 to 0",
         nullptr, true},
        {"inner branches", "4 1\na A\nb A\nc A\nd A\n",
         "(((a:1,b:1):1.5,c:2):1,d:2);\n((a:1,b:1):1,(c:1,d:1):1);", nullptr,
         "2 branch lengths of the file change, the most that of the ancestor of \"a\" and \"c\", "
         "from 1 to 0 "},
        {"rounding", "3 1\na A\nb A\nc A\n", "((a:0.33333,b:0.33338):0.66667,c:1);", nullptr},
        {"a negative branch from reshaping", "3 1\na A\nb A\nc A\n", "((a:1,b:1):1,c:0.5);",
         "a node older than its parent (a negative branch length); it is not ultrametric: with "
         "every tip at age 0, the branch of the ancestor of \"a\" and \"b\" changes from 1 to "
         "-0.5"},
        {"ultrametric when asked", "3 1\na A\nb A\nc A\n", "((a:1,b:1):1,c:2);", nullptr, nullptr,
         true},
        {"a tree the reader refuses", "2 1\na A\nb A\n", "((a:1),b:1);", "Error:"},
        {"support values on inner nodes are passed over", "3 1\na A\nb A\nc A\n",
         "((a:1,b:1)0.95:1,c:2)100;", nullptr},
        {"support values in a tree that is not ultrametric", "3 1\na A\nb A\nc A\n",
         "((a:1,b:0)0.95:1,c:1)100;", nullptr,
         "the branch of the tip \"a\" changes from 1 to 0 (--require-ultrametric"},
        {"an unclosed group names the file and line", "3 1\na A\nb A\nc A\n", "\n((a:1,b:1):1,c:2;",
         "Error: \"in.tre\" line 2: We expect to finish at the root node"},
    };
    for (const InputCase& c : cases) {
        std::istringstream phylip(c.phylip);
        std::unique_ptr<Alignment> alignment;
        std::string message;
        // The name is a label for messages: the data comes from the stream, yet the expected texts
        // quote "in.phy".
        bool ok = AnalysisInput::readAlignment(phylip, "in.phy", alignment, message);
        std::string warning;
        // The tree is read only after a good alignment, because *alignment is dereferenced to
        // match the tips to its rows. Otherwise warning stays empty and message keeps the
        // alignment's error.
        if (ok && c.newick != nullptr) {
            std::istringstream newick(c.newick);
            TimeTree tree;
            ok = AnalysisInput::readStartTree(newick, "in.tre", *alignment, c.requireUltrametric,
                                              tree, warning, message);
        }
        // Checked for refused rows too, so a refusal that also warned would fail.
        if (c.warning == nullptr) {
            EXPECT_EQ(warning, "") << c.what;
        } else {
            // rfind from position 0 can match only at the start, which makes this a prefix test.
            EXPECT_EQ(warning.rfind("Warning: ", 0), 0u) << c.what << ": " << warning;
            EXPECT_NE(warning.find(c.warning), std::string::npos) << c.what << ": " << warning;
        }
        if (c.error == nullptr) {
            EXPECT_TRUE(ok) << c.what << ": " << message;
        } else {
            EXPECT_FALSE(ok) << c.what;
            EXPECT_NE(message.find(c.error), std::string::npos) << c.what << ": " << message;
            EXPECT_EQ(message.rfind("Error: ", 0), 0u) << c.what << ": " << message;
        }
    }
    // The table never looks at the stored characters, so upper-casing is checked here. Taxon and
    // site count from 0, while the messages count sites from 1: the 7 of AC7T is site 3.
    std::istringstream phylip("2 3\na acg\nb ACG\n");
    std::unique_ptr<Alignment> alignment;
    std::string message;
    ASSERT_TRUE(AnalysisInput::readAlignment(phylip, "in.phy", alignment, message));
    EXPECT_EQ(alignment->getNucleotide(0, 0), 'A');
    EXPECT_EQ(alignment->getNucleotide(0, 2), 'G');
}

// A stream that cannot seek, as a pipe: the format is told from bytes already taken from it.
class PipeInput : public std::istream {
  public:
    // The base class is built before buffer exists, so it starts without a stream buffer and gets
    // the real one in the body. Setting it there also clears the bad state the null buffer left;
    // otherwise every read would fail.
    explicit PipeInput(const std::string& text) : std::istream(nullptr), buffer(text) {
        rdbuf(&buffer);
    }

  private:
    // Seeking fails because std::streambuf's own seekoff and seekpos, not overridden here, report
    // failure.
    struct Buffer : std::streambuf {
        explicit Buffer(const std::string& t) : text(t) {
            // The whole text is the read area from the start. The pointers lead into the member
            // text, not the argument, so that string must not change or move while the stream is
            // in use.
            setg(&text[0], &text[0], &text[0] + text.size());
        }
        std::string text;
    } buffer;
};

// Each content is read once from a stream that can seek and once from one that cannot. The FASTA
// name Homo sapiens must be cut at the blank to Homo, and its sequence joined from two lines.
TEST(AnalysisInputTest, TellsTheFormatByContentAndReadsTheSameAlignment) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"PHYLIP", "2 5\nHomo acgtN\nPan  ACG-?\n"},
        {"FASTA", "\n\n>Homo sapiens\nacg\ntN\n>Pan\nACG-?\n"},
        {"NEXUS after blank lines, lower case",
         "\n  #nexus\nbegin data; dimensions ntax=2 "
         "nchar=5; format gap=- missing=?;\nmatrix\nHomo "
         "acgtN\nPan ACG-?\n;\nend;\n"},
    };
    for (bool pipe : {false, true}) {
        for (const auto& c : cases) {
            std::istringstream seekable(c.second);
            PipeInput unseekable(c.second);
            // The cast gives the conditional operator a common type; PipeInput and
            // std::istringstream do not convert to each other.
            std::istream& in = pipe ? static_cast<std::istream&>(unseekable) : seekable;
            std::unique_ptr<Alignment> alignment;
            std::string message;
            ASSERT_TRUE(AnalysisInput::readAlignment(in, "in", alignment, message))
                << c.first << ": " << message;
            EXPECT_EQ(alignment->getTaxonNames(), (std::vector<std::string>{"Homo", "Pan"}));
            std::string rows;
            for (std::size_t t = 0; t < 2; ++t) {
                for (std::size_t s = 0; s < alignment->getNumberOfSites(); ++s) {
                    rows += alignment->getNucleotide(t, s);
                }
            }
            // Five characters per taxon in taxon order: comparing the joined string checks the
            // length, the upper case and that - and ? stay distinct.
            EXPECT_EQ(rows, "ACGTNACG-?") << c.first << (pipe ? " through a pipe" : "");
        }
    }
}

// ape's woodmouse (15 x 965, cytochrome b; r-cran-ape) as ape writes it as PHYLIP and as
// interleaved NEXUS, and as DendroPy writes it as NEXUS (TAXA and CHARACTERS blocks) and as
// wrapped FASTA (validation/readers/peers.sh made the files).
TEST(AnalysisInputTest, FilesOtherProgramsWroteReadAlike) {
    std::unique_ptr<Alignment> reference;
    std::string message;
    ASSERT_TRUE(AnalysisInput::readAlignmentFile(testing_support::dataPath("woodmouse.phy"),
                                                 reference, message))
        << message;
    // Fatal, because the loops below run to 15 and 965 as fixed bounds.
    ASSERT_EQ(reference->getNumberOfTaxa(), 15u);
    ASSERT_EQ(reference->getNumberOfSites(), 965u);
    for (const char* file :
         {"woodmouse.ape.nex", "woodmouse.dendropy.nex", "woodmouse.dendropy.fa"}) {
        std::unique_ptr<Alignment> a;
        ASSERT_TRUE(AnalysisInput::readAlignmentFile(testing_support::dataPath(file), a, message))
            << message;
        EXPECT_EQ(a->getTaxonNames(), reference->getTaxonNames()) << file;
        ASSERT_EQ(a->getNumberOfSites(), reference->getNumberOfSites()) << file;
        // Mismatches are counted, so a bad file gives one failure here and not up to 15 x 965 =
        // 14,475 of them.
        std::size_t differing = 0;
        for (std::size_t t = 0; t < 15; ++t) {
            for (std::size_t s = 0; s < 965; ++s) {
                differing += a->getNucleotide(t, s) != reference->getNucleotide(t, s);
            }
        }
        EXPECT_EQ(differing, 0u) << file;
    }
}

}  // namespace
