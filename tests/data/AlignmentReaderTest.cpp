#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "data/AlignmentReader.h"
#include "support/FailingInput.h"
#include "support/TestSupport.h"

using testing_support::dataPath;
using testing_support::rowsOf;

namespace {

struct Parsed {
    bool ok;
    std::unique_ptr<Alignment> alignment;
    std::string message;
};

Parsed parse(const std::string& text) {
    AlignmentReader reader;
    std::istringstream in(text);
    Parsed p;
    p.ok = reader.parsePhylip(in, "x.phy", p.alignment, p.message);
    return p;
}

TEST(AlignmentReader, EveryLayoutOfTheExampleGivesTheSameAlignment) {
    // sequential, interleaved with and without the blank line, CRLF line ends, and a separator
    // line of blanks and tabs in a file whose last line has no line feed
    for (const char* file : {"sequential.phy", "interleaved.phy", "interleaved_no_blank_line.phy",
                             "interleaved_crlf.phy", "whitespace_line_no_final_newline.phy"}) {
        AlignmentReader reader;
        Alignment a = reader.readPhylip(dataPath(file));
        EXPECT_EQ(a.getNumberOfTaxa(), 3u) << file;
        EXPECT_EQ(a.getNumberOfSites(), 8u) << file;
        EXPECT_EQ(a.getTaxonNames(), (std::vector<std::string>{"Human", "Chimp", "Gorilla"}))
            << file;
        EXPECT_EQ(rowsOf(a), (std::vector<std::string>{"ACGTGGCA", "ACGAGGCT", "ACTTGGCC"}))
            << file;
    }
}

struct ReadCase {
    const char* text;
    std::vector<std::string> names;
    std::vector<std::string> rows;  // the first number-of-sites characters of each row
};

TEST(AlignmentReader, ReadsNamesAndCharactersAsTheyStand) {
    const ReadCase cases[] = {
        // a third header token, blank lines before and after the data
        {"2 3 I\n\n\nA  AC G\nB\tC\tG T\n\n", {"A", "B"}, {"ACG", "CGT"}},
        // long names; a name glued to its data in ten columns stays one name
        {"2 2\nHomo_sapiens_sapiens AC\nPan_paniscAC GT\n",
         {"Homo_sapiens_sapiens", "Pan_paniscAC"},
         {"AC", "GT"}},
        // case, digits and any other byte are stored as they are
        {"1 6\nx ac.*1?\n", {"x"}, {"ac.*1?"}},
        // one taxon: every later line continues its row
        {"1 6\nonly AC\nGT\nNN\n", {"only"}, {"ACGTNN"}},
        // a row longer than the site count is kept, a name-only first line is allowed
        {"2 2\nA\nB ACGT\nAC\n", {"A", "B"}, {"AC", "AC"}},
        // signs and trailing text inside the count tokens
        {"+2x 2abc\nA AC\nB AC\n", {"A", "B"}, {"AC", "AC"}},
        // zero sites
        {"1 0\nA\n", {"A"}, {""}},
    };
    for (const ReadCase& c : cases) {
        Parsed p = parse(c.text);
        ASSERT_TRUE(p.ok) << c.text << ": " << p.message;
        EXPECT_EQ(p.alignment->getTaxonNames(), c.names) << c.text;
        EXPECT_EQ(rowsOf(*p.alignment), c.rows) << c.text;
    }
    Parsed longer = parse("2 2\nA\nB ACGT\nAC\n");
    EXPECT_EQ(longer.alignment->getNucleotide(1, 3), 'T');  // stored whole
}

TEST(AlignmentReader, RejectsHeadersAndDataThatDoNotFit) {
    const char* header =
        "expected a header with the number of taxa and the number of sites, found ";
    struct Case {
        const char* text;
        std::string message;
    } cases[] = {
        {"",
         "line 1: the file is empty; expected a header with the number of taxa and the number "
         "of sites"},
        {"\n1 2\nA AC\n", std::string("line 1: ") + header + "\"\""},
        {"3\nA AC\n", std::string("line 1: ") + header + "\"3\""},
        {"x 2\nA AC\n", std::string("line 1: ") + header + "\"x 2\""},
        {"\xEF\xBB\xBF"
         "1 2\nA AC\n",
         std::string("line 1: ") + header +
             "\"\xEF\xBB\xBF"
             "1 2\""},
        {"- 2\nA AC\n", std::string("line 1: ") + header + "\"- 2\""},
        {"0 2\n", "line 1: the header announces no taxa"},
        {"-1 2\nA AC\n", "line 1: the number of taxa \"-1\" is negative"},
        {"1 -2\nA AC\n", "line 1: the number of sites \"-2\" is negative"},
        {"2147483648 1\n", "line 1: the number of taxa \"2147483648\" is out of range"},
        {"1 99999999999999999999\n",
         "line 1: the number of sites \"99999999999999999999\" is out of range"},
        {"2147483647 2147483647\nA AC\n",
         "line 2: the file ends after 1 of the 2147483647 taxa "
         "of the header"},
        {"3 2\nA AC\nB AC\n\n", "line 4: the file ends after 2 of the 3 taxa of the header"},
        {"2 3\nA ACG\nB AC\n", "line 3: the row of taxon \"B\" holds 2 of the 3 sites"},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.text);
        EXPECT_FALSE(p.ok) << c.text;
        EXPECT_EQ(p.message, "Error: \"x.phy\" " + c.message) << c.text;
        EXPECT_EQ(p.alignment, nullptr);
    }
}

// Read exactly, the data end where the header says; the default reading of the same texts is
// the program's and stays as it was (longer rows kept whole, further rows read as a block).
TEST(AlignmentReader, ReadExactlyTheDataMustEndWhereTheHeaderSays) {
    const std::string hint =
        "; a name cannot hold blanks, and white space must separate it from its data";
    const struct {
        const char* text;
        std::string message;  // empty: read
    } cases[] = {
        {"2 4\nA ACGT\nB ACGA\n", ""},
        {"2 4\nA AC\nB AC\n\nGT\nGA\n\n", ""},  // interleaved, trailing blank line
        {"2 4\nA\nB ACGA\nACGT\n", ""},         // a name alone, its data in the next block
        {"2 0\nA\nB\n", ""},
        {"3 5\nA ACGTA\nB ACGTA\nC ACGTA\nD ACGTA\n",
         "line 5: the header says 3 taxa, but row 4 follows (taxon \"D\")"},
        {"1 2\nA AC\nB AC\n", "line 3: the header says 1 taxon, but row 2 follows (taxon \"B\")"},
        {"2 2\nA AC\nB AC\n\nGT\n",
         "line 5: the header says 2 sites, but the rows go on: this line would add to the complete "
         "row of taxon \"A\""},
        {"3 4\nA ACGTA\nB ACGTA\nC ACGTA\n",
         "line 2: the row of taxon \"A\" holds 5 characters by this line, more than the header's 4 "
         "sites" +
             hint},
        {"2 4\nA AC\nB ACGT\nGTA\n",
         "line 4: the row of taxon \"A\" holds 5 characters by this line, more than the header's 4 "
         "sites"},
        {"2 4\nHomo sapiens ACGT\nPan ACGT\n",
         "line 2: the row of taxon \"Homo\" holds 11 characters by this line, more than the "
         "header's 4 sites" +
             hint},
        {"2 4\nHuman_____ACGT\nB ACGA\n",
         "line 2: the row of taxon \"Human_____ACGT\" holds 0 of the 4 sites" + hint},
        {"2 4\nA ACGT\nB ACG\n", "line 3: the row of taxon \"B\" holds 3 of the 4 sites"},
    };
    AlignmentReader reader;
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        std::unique_ptr<Alignment> alignment;
        std::string message;
        const bool ok =
            reader.parsePhylip(in, "x.phy", alignment, message, AlignmentReader::Extent::kExact);
        EXPECT_EQ(ok, c.message.empty()) << c.text << message;
        if (!c.message.empty()) {
            EXPECT_EQ(message, "Error: \"x.phy\" " + c.message) << c.text;
        }
        // The program's reading: only a row short of the header's sites is refused.
        const bool shortRow = c.message.find(" of the 4 sites") != std::string::npos;
        EXPECT_EQ(parse(c.text).ok, !shortRow) << c.text;
    }
}

// A read error is reported where it happened; taken for the end of the file, it would pass for an
// empty file or a short one, or lose the later blocks of an interleaved file unseen.
TEST(AlignmentReader, ReadErrorsAreNotTheEndOfTheFile) {
    const struct {
        const char* text;  // what can be read before the error
        int line;
    } cases[] = {{"", 1}, {"2 2", 1}, {"2 2\nA AC\n\nB AC\n", 5}, {"2 4\nA AC\nB AC\nAC", 4}};
    AlignmentReader reader;
    for (const auto& c : cases) {
        testing_support::FailingInput in(c.text);
        std::unique_ptr<Alignment> alignment;
        std::string message;
        EXPECT_FALSE(reader.parsePhylip(in, "x.phy", alignment, message)) << c.text;
        EXPECT_EQ(message, "Error: \"x.phy\" line " + std::to_string(c.line) +
                               ": reading the file failed here")
            << c.text;
        EXPECT_EQ(alignment, nullptr);
    }
}

TEST(AlignmentReaderDeathTest, BadFilesEndTheProcessWithAMessageOnStandardError) {
    AlignmentReader reader;
    EXPECT_EXIT(reader.readPhylip("no/such.phy"), testing::ExitedWithCode(1),
                "^Cannot open file \"no/such.phy\"\n$");
    const std::string shortRow = dataPath("short_row.phy");
    EXPECT_EXIT(reader.readPhylip(shortRow), testing::ExitedWithCode(1),
                "^Error: \".*short_row.phy\" line 4: the row of taxon \"Gorilla\" holds 7 of "
                "the 8 sites\n$");
    const std::string missing = dataPath("missing_taxon.phy");
    EXPECT_EXIT(reader.readPhylip(missing), testing::ExitedWithCode(1),
                "line 3: the file ends after 2 of the 3 taxa of the header\n$");
    testing_support::ScratchDirectory dir;
    const std::string directory = dir.file("primates.phy");
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    EXPECT_EXIT(reader.readPhylip(directory), testing::ExitedWithCode(1),
                "^Error: \"" + directory + "\" is a directory, not a file\n$");
}

}  // namespace
