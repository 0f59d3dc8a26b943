/*
 * Feeds FASTA text from memory to the parser and checks either the names and rows it yields or the
 * exact message it refuses with. The result comes back in three parts: a success flag, the
 * alignment and the message. The name "x.fa" is only a label that reappears in the messages, as
 * the text comes from the stream.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "data/FastaReader.h"
#include "support/FailingInput.h"
#include "support/TestSupport.h"

using testing_support::rowsOf;

namespace {

TEST(FastaReaderTest, ReadsNamesAndRowsWhateverTheLayout) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> names, rows;
    };
    // A name ends at the first blank or tab, and blanks inside a sequence are dropped, so "ACG T"
    // reads as ACGT. The characters themselves keep their case.
    const std::vector<Case> cases = {
        {"one line per sequence", ">a\nACGT\n>b\nAC-T\n", {"a", "b"}, {"ACGT", "AC-T"}},
        {"wrapped at any width, descriptions after the name",
         ">a first one\nAC\nG\nT\n>b\tsecond\nACG T\n",
         {"a", "b"},
         {"ACGT", "ACGT"}},
        {"CR LF, blank lines, comments, a blank after '>', no final line feed",
         "; made by hand\r\n\r\n> a\r\nacgt\r\n\n;x\n>b\r\nNN?R",
         {"a", "b"},
         {"acgt", "NN?R"}},
        {"no sites", ">a\n>b\n", {"a", "b"}, {"", ""}},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.text);
        std::unique_ptr<Alignment> a;
        std::string message;
        ASSERT_TRUE(FastaReader::parse(in, "x.fa", a, message)) << c.what << ": " << message;
        EXPECT_EQ(a->getTaxonNames(), c.names) << c.what;
        EXPECT_EQ(rowsOf(*a), c.rows) << c.what;
        EXPECT_EQ(a->getNumberOfSites(), c.rows[0].size()) << c.what;
    }
}

TEST(FastaReaderTest, RefusesWhatIsNotAnAlignmentNamingTheLine) {
    struct Case {
        std::string text, message;
    };
    const std::vector<Case> cases = {
        {"", "Error: \"x.fa\" holds no sequence (a FASTA sequence begins with a '>' line)"},
        {"\n; only a comment\n",
         "Error: \"x.fa\" holds no sequence (a FASTA sequence begins with a '>' line)"},
        {"\nACGT\n>a\nACGT\n",
         "Error: \"x.fa\" line 2: expected a '>' line naming the first sequence, found \"ACGT\""},
        {">a\nACGT\n>  \nACGT\n",
         "Error: \"x.fa\" line 3: a '>' line must name its sequence (the name follows the '>')"},
        {">a\nACGT\nAC\n>b\nACGTAC\n>c\nACGTA\n",
         "Error: \"x.fa\" line 6: the sequence \"c\" holds 5 sites, the first (\"a\") 6 sites; "
         "the rows of an alignment have one length"},
        {">a\nA\n>b\n\n",
         "Error: \"x.fa\" line 3: the sequence \"b\" holds 0 sites, the first "
         "(\"a\") 1 site; the rows of an alignment have one length"},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.text);
        std::unique_ptr<Alignment> a;
        std::string message;
        EXPECT_FALSE(FastaReader::parse(in, "x.fa", a, message)) << c.text;
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(a, nullptr);
    }
}

// Taken for the end of the file, the failure would make "b" a row of 2 sites against 4 and give
// the message about unequal lengths.
TEST(FastaReaderTest, AReadErrorIsNotTheEndOfTheFile) {
    testing_support::FailingInput in(">a\nACGT\n>b\nAC");
    std::unique_ptr<Alignment> a;
    std::string message;
    EXPECT_FALSE(FastaReader::parse(in, "x.fa", a, message));
    EXPECT_EQ(message, "Error: \"x.fa\" line 4: reading the file failed here");
}

}  // namespace
