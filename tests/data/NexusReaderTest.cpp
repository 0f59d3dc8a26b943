/*
 * Runs NEXUS text through the reader and checks the alignment, the character sets and the messages
 * that come out. Most tests go through parse(), which gathers the four results of one call into a
 * Parsed. One test writes the same data in several layouts and expects the same rows, another
 * checks how set notation turns into lists of sites, and a long table pairs faulty input with its
 * exact message. The read failure calls the reader directly, because it needs a stream that breaks
 * off.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "data/NexusReader.h"
#include "support/FailingInput.h"
#include "support/TestSupport.h"

using testing_support::rowsOf;

namespace {

// Holds what one call returns and fills in. The unique_ptr makes it movable but not copyable, so
// each test owns its result.
struct Parsed {
    bool ok = false;
    std::unique_ptr<Alignment> alignment;
    std::vector<CharacterSet> sets;
    std::string message;
};

Parsed parse(const std::string& text) {
    std::istringstream in(text);
    Parsed p;
    p.ok = NexusReader::parse(in, "x.nex", p.alignment, p.sets, p.message);
    return p;
}

// The same three rows of twelve sites, written as MrBayes, PAUP and BEAUti-style exports write
// them: sequential and interleaved, upper and lower case commands, comments inside the matrix,
// a quoted name, a match character, set notation, other missing and gap symbols, RNA.
const std::vector<std::string> kNames = {"Homo sapiens", "Pan", "Gorilla"};
// The rows as they must come out, not as written: the state sets {AG} and (C,T) become the single
// codes R and Y, and the U of RNA becomes T.
const std::vector<std::string> kRows = {"ACGTACGGTTAA", "ACCT-?GGTTAA", "ARGTYNGGTTA-"};

TEST(NexusReaderTest, ReadsTheSameAlignmentFromEveryLayout) {
    // In the second case the match character repeats the first row at the same site: "..C.-?"
    // under ACGTAC reads ACCT-?, and "......" in the next section repeats its GGTTAA. Rows are
    // joined across sections by name.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"DATA block, sequential, rows over several lines",
         "#NEXUS\nBEGIN DATA;\n DIMENSIONS NTAX=3 NCHAR=12;\n FORMAT DATATYPE=DNA MISSING=? "
         "GAP=-;\n MATRIX\n 'Homo sapiens' ACGTAC\n GGTTAA\n Pan ACCT-?GGTTAA\n Gorilla "
         "ARGTYNGGTTA-\n ;\nEND;\n"},
        {"TAXA and CHARACTERS blocks, interleaved, comments, match character, state sets",
         "#nexus\n[ written by hand ]\nbegin taxa;\n dimensions ntax=3;\n taxlabels 'Homo "
         "sapiens' Pan Gorilla;\nend;\nbegin characters;\n dimensions nchar=12;\n format "
         "datatype=dna missing=? gap=- matchchar=. interleave=yes;\n matrix\n 'Homo sapiens' "
         "ACGTAC [a comment]\n Pan            ..C.-?\n Gorilla        A{AG}GT(C,T)N\n\n 'Homo "
         "sapiens' GGTTAA\n Pan ......\n Gorilla GGTTA-\n ;\nend;\nBEGIN TREES; TREE t = "
         "(a,(b,c)); END;\n"},
        {"other symbols for missing and gap, RNA, a block before the data, ENDBLOCK",
         "#NEXUS\nBEGIN PAUP; set autoclose=yes; END;\nBegin Data;\n Dimensions ntax=3 "
         "nchar=12;\n Format datatype=RNA missing=N gap=~ interleave;\n Matrix\n'Homo "
         "sapiens' ACGUACGGUUAA\nPan ACCU~NGGUUAA\nGorilla ARGUY?GGUUA~\n;\nEndBlock;\n"},
    };
    for (const auto& c : cases) {
        const Parsed p = parse(c.second);
        ASSERT_TRUE(p.ok) << c.first << ": " << p.message;
        EXPECT_EQ(p.alignment->getTaxonNames(), kNames) << c.first;
        // The third case is picked out by the first letter of its description, so a new
        // description beginning with a small 'o' would get these rows too.
        std::vector<std::string> expected = kRows;
        // N written as the missing symbol reads as '?', and '?' (an ordinary character there)
        // stays.
        if (c.first[0] == 'o') expected = {"ACGTACGGTTAA", "ACCT-?GGTTAA", "ARGTY?GGTTA-"};
        EXPECT_EQ(rowsOf(*p.alignment), expected) << c.first;
        EXPECT_TRUE(p.sets.empty());
    }
}

TEST(NexusReaderTest, CharacterSetsTakeRangesStridesDotsAndEarlierSets) {
    // Sites are written from 1 and stored from 0. In "third" the dot stands for the last site, 12,
    // so the stride of 3 gives 3, 6, 9, 12, stored as 2, 5, 8, 11. The sets come out sorted and
    // without repeats: "spaced one" is 1, 6, 11 and then 4, stored as 0, 3, 5, 10, and "mix" holds
    // site 11 once though two of its parts name it.
    std::string text =
        "#NEXUS\nBEGIN DATA; DIMENSIONS NTAX=2 NCHAR=12; MATRIX\na ACGTACGTACGT\nb "
        "ACGTACGTACGT\n;\nEND;\nBEGIN SETS;\n CHARSET first = 1-6;\n CHARSET third = 3-.\\3;\n"
        " CHARSET 'spaced one' = 1 - 12 \\ 5 , 4;\n CHARSET mix = first 12, 10-11 'spaced "
        "one';\n CHARSET * single (CHARACTERS = x) = 7;\nEND;\n";
    const Parsed p = parse(text);
    ASSERT_TRUE(p.ok) << p.message;
    struct Expected {
        std::string name;
        std::vector<std::size_t> sites;
        unsigned long long line;
    };
    // In the order of definition, each with the line of its CHARSET command, counted from 1.
    const std::vector<Expected> expected = {
        {"first", {0, 1, 2, 3, 4, 5}, 8},
        {"third", {2, 5, 8, 11}, 9},
        {"spaced one", {0, 3, 5, 10}, 10},
        {"mix", {0, 1, 2, 3, 4, 5, 9, 10, 11}, 11},
        {"single", {6}, 12},
    };
    // Stops the test on a wrong count, since the loop indexes both lists.
    ASSERT_EQ(p.sets.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(p.sets[i].name, expected[i].name);
        EXPECT_EQ(p.sets[i].sites, expected[i].sites) << expected[i].name;
        EXPECT_EQ(p.sets[i].line, expected[i].line) << expected[i].name;
    }
}

TEST(NexusReaderTest, RefusesWhatIsNotOneAlignmentNamingTheLine) {
    const std::string data =
        "BEGIN DATA; DIMENSIONS NTAX=2 NCHAR=4; MATRIX\na ACGT\nb ACGT\n;\nEND;\n";
    struct Case {
        std::string text, message;
    };
    // The line named depends on when a fault can be known. A sequential row that is too short is
    // reported at its own line, but an interleaved one may go on in a later section, so its
    // shortage shows only once the matrix ends and is reported at the line of MATRIX. Unclosed
    // comments, state sets and matrices are reported where they begin, while a missing END names
    // the line where the text stops.
    const std::vector<Case> cases = {
        {"#NEXUS\n", "Error: \"x.nex\" holds no DATA or CHARACTERS block, so no alignment"},
        {"#NEXUS\n" + data + data,
         "Error: \"x.nex\" line 7: a second DATA or CHARACTERS block; a file holds one alignment "
         "(the first is at line 2)"},
        {"#NEXUS\nBEGIN DATA; DIMENSIONS NTAX=3 NCHAR=4; MATRIX\na ACGT\nb ACGT\n;\nEND;\n",
         "Error: \"x.nex\" line 2: the MATRIX holds 2 rows; NTAX says 3"},
        {"#NEXUS\nBEGIN DATA; DIMENSIONS NTAX=2 NCHAR=4; MATRIX\na ACGT\nb ACG\n;\nEND;\n",
         "Error: \"x.nex\" line 4: the row of \"b\" holds 3 of the 4 sites NCHAR gives"},
        {"#NEXUS\nBEGIN DATA; DIMENSIONS NTAX=2 NCHAR=4; MATRIX\na ACGTA\nb ACGT\n;\nEND;\n",
         "Error: \"x.nex\" line 3: the row of \"a\" holds more than the 4 sites NCHAR gives"},
        {"#NEXUS\nBEGIN DATA; DIMENSIONS NTAX=2 NCHAR=4; MATRIX\na ACGT\na ACGT\n;\nEND;\n",
         "Error: \"x.nex\" line 4: the row \"a\" is given twice in the MATRIX"},
        {"#NEXUS\nBEGIN DATA; DIMENSIONS NTAX=2 NCHAR=4; FORMAT INTERLEAVE; MATRIX\na AC\nb "
         "ACGT\na GT\nc A\n;\nEND;\n",
         "Error: \"x.nex\" line 6: the MATRIX names a row \"c\" beyond the 2 of NTAX"},
        {"#NEXUS\nBEGIN DATA; DIMENSIONS NTAX=2 NCHAR=4; FORMAT INTERLEAVE; MATRIX\na AC\nb "
         "ACGT\na G\n;\nEND;\n",
         "Error: \"x.nex\" line 2: the row of \"a\" holds 3 sites; NCHAR says 4"},
        {"#NEXUS\nBEGIN DATA; DIMENSIONS NTAX=2 NCHAR=4; FORMAT MATCHCHAR=.; MATRIX\na AC.T\nb "
         "ACGT\n;\nEND;\n",
         "Error: \"x.nex\" line 3: in the row of \"a\", the match character '.' at site 3 has no "
         "character of the first row to repeat"},
        {"#NEXUS\nBEGIN DATA; DIMENSIONS NTAX=2 NCHAR=4; FORMAT DATATYPE=PROTEIN; END;\n",
         "Error: \"x.nex\" line 2: DATATYPE=PROTEIN: this reader takes nucleotides "
         "(DATATYPE=DNA, NUCLEOTIDE or RNA)"},
        {"#NEXUS\nBEGIN DATA; DIMENSIONS NTAX=2 NCHAR=4; FORMAT TRANSPOSE; END;\n",
         "Error: \"x.nex\" line 2: FORMAT TRANSPOSE is not taken by this reader (rows of "
         "characters after their names are)"},
        {"#NEXUS\nBEGIN DATA; DIMENSIONS NTAX=2 NCHAR=x; END;\n",
         "Error: \"x.nex\" line 2: NCHAR expects a whole number, found \"x\""},
        {"#NEXUS\nBEGIN DATA; MATRIX a ACGT; END;\n",
         "Error: \"x.nex\" line 2: MATRIX before DIMENSIONS NCHAR="},
        {"#NEXUS\nBEGIN TAXA; DIMENSIONS NTAX=2; TAXLABELS a c; END;\n" + data,
         "Error: \"x.nex\" line 3: the MATRIX row \"b\" is not among the TAXLABELS of the TAXA "
         "block"},
        {"#NEXUS\n[ a comment\n that is not closed\n" + data,
         "Error: \"x.nex\" line 2: the comment that begins here is not closed (expected ']')"},
        {"#NEXUS\nBEGIN DATA; DIMENSIONS NTAX=2 NCHAR=4; MATRIX\na ACGT\nb AC{GT\n",
         "Error: \"x.nex\" line 4: the set of states that begins here in the row of \"b\" is not "
         "closed (expected '}')"},
        {"#NEXUS\nBEGIN DATA; DIMENSIONS NTAX=2 NCHAR=4; MATRIX\na ACGT\nb ACGT\n",
         "Error: \"x.nex\" line 2: the file ends inside the MATRIX that begins here (expected ';' "
         "after its rows)"},
        {"#NEXUS\n" + data + "BEGIN SETS; CHARSET g = 1-5; END;\n",
         "Error: \"x.nex\" line 7: CHARSET \"g\" reaches site 5 of an alignment of 4 sites"},
        {"#NEXUS\n" + data + "BEGIN SETS; CHARSET g = 1-4\\0; END;\n",
         "Error: \"x.nex\" line 7: CHARSET \"g\": a stride of 0 (every k-th site needs k of at "
         "least 1)"},
        {"#NEXUS\n" + data + "BEGIN SETS; CHARSET g = 1-2 h; END;\n",
         "Error: \"x.nex\" line 7: CHARSET \"g\" names \"h\", which is neither a range of sites "
         "nor "
         "a set defined before it"},
        {"#NEXUS\n" + data + "BEGIN SETS; CHARSET g = 1-2;\nCHARSET g = 3; END;\n",
         "Error: \"x.nex\" line 8: CHARSET \"g\" is defined twice (first at line 7)"},
        {"#NEXUS\n" + data + "BEGIN SETS; CHARSET g = 3-2; END;\n",
         "Error: \"x.nex\" line 7: CHARSET \"g\": the range 3-2 is empty or starts before site 1"},
        {"#NEXUS\nBEGIN DATA; DIMENSIONS NTAX=2 NCHAR=4;\n",
         "Error: \"x.nex\" line 3: the file ends where END; closing the DATA block was expected"},
        {"#NEXUS\nDIMENSIONS NTAX=2;\n",
         "Error: \"x.nex\" line 2: expected BEGIN and a block's name, found \"DIMENSIONS\""},
    };
    for (const Case& c : cases) {
        const Parsed p = parse(c.text);
        EXPECT_FALSE(p.ok) << c.text;
        EXPECT_EQ(p.message, c.message) << c.text;
        // Several cases fail in the SETS block, after the whole matrix was read, and one after a
        // first CHARSET was accepted. Even then the caller must get no alignment and no sets, so
        // nothing half read can be used by mistake.
        EXPECT_EQ(p.alignment, nullptr);
        EXPECT_TRUE(p.sets.empty());
    }
}

// The text stops inside an open DATA block, so a reader that took the failure for the end of the
// file would complain about a missing END instead. Unlike the FASTA message, this one names no
// line.
TEST(NexusReaderTest, AReadErrorIsNotTheEndOfTheFile) {
    testing_support::FailingInput in("#NEXUS\nBEGIN DATA;");
    std::unique_ptr<Alignment> a;
    std::vector<CharacterSet> sets;
    std::string message;
    EXPECT_FALSE(NexusReader::parse(in, "x.nex", a, sets, message));
    EXPECT_EQ(message, "Error: \"x.nex\": reading the file failed");
}

}  // namespace
