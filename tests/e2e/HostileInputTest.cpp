// Odd and hostile input files, given to the built program as a user would: each is either read
// (and the run completes) or rejected with a clear message and exit status 1. Nothing may
// crash, hang or take long.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <utility>

#include "support/TestSupport.h"

using testing_support::ProcessResult;
using testing_support::runProcess;
using testing_support::ScratchDirectory;
using testing_support::writeFile;

namespace {

// The tree that the alignment table pairs with its rows, as kPhy2 serves the tree table. Tip and
// taxon names need not match for a run to complete, as the row with quoted labels shows; the
// counts must.
const std::string kTree2 = "(A:1,B:1);\n";
const std::string kPhy2 = "2 4\nA ACGT\nB ACGA\n";
// Expected at the very end of standard output, which shows that the run reached its end.
const char* const kCompletion = "Hooray, we finished our MCMC run!\n";

// One row: the two file contents and what the program must answer. Some rejections are printed to
// standard output and others to standard error, so each stream has its own expectation.
struct HostileCase {
    const char* what;
    std::string tree;
    std::string alignment;
    int status;
    // Compared as a suffix, so an empty string matches any output and such a row checks nothing
    // here.
    std::string out;                  // expected at the end of standard output (after the banner)
    // Compared whole: an empty string demands that nothing was written there.
    std::string err;                  // expected standard error
    // Last and defaulted, so ordinary rows can leave it out. When it equals one of the two input
    // names, that input's text is unused.
    const char* directory = nullptr;  // the input made a directory instead of a file
};

// Building from a pointer alone would stop at the first NUL, so rows with NUL bytes pass their
// length: the 12 of the tree row counts the NUL and the line feed.
std::string s(const char* bytes, std::size_t n) { return std::string(bytes, n); }

// For 3 tips this gives the header "3 1" and the rows x0 A, x1 A and x2 A, so the taxon count can
// match a very large tree while the data stay small.
std::string oneSitePerTaxon(int tips) {
    std::string text = std::to_string(tips) + " 1\n";
    for (int i = 0; i < tips; ++i) text += "x" + std::to_string(i) + " A\n";
    return text;
}

// Runs the rows of the half-open range [begin, end). A failed EXPECT lets the remaining rows run,
// but a failed ASSERT returns from this function and ends the table.
void runCases(const HostileCase* begin, const HostileCase* end) {
    for (const HostileCase* c = begin; c != end; ++c) {
        ScratchDirectory dir;
        // The names are paired with pointers to the contents because an initializer list copies
        // its elements, and some contents are a megabyte or more.
        for (const auto& [name, content] :
             {std::pair{"primates.tre", &c->tree}, std::pair{"primates.phy", &c->alignment}}) {
            if (c->directory != nullptr && std::string(c->directory) == name) {
                ASSERT_EQ(mkdir(dir.file(name).c_str(), 0700), 0) << c->what;
            } else {
                writeFile(dir.file(name), *content);
            }
        }
        const auto start = std::chrono::steady_clock::now();
        // The program gets no arguments; it finds the two files by their fixed names in its
        // working directory.
        const ProcessResult r = runProcess(QUORVANTA_BINARY, {}, dir.path());
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.exitStatus, c->status) << c->what << "\n" << r.err;
        // Must come before the suffix check: with a shorter output the unsigned subtraction would
        // wrap and substr would throw.
        ASSERT_GE(r.out.size(), c->out.size()) << c->what;
        EXPECT_EQ(r.out.substr(r.out.size() - c->out.size()), c->out) << c->what;
        EXPECT_EQ(r.err, c->err) << c->what;
        // generous for slow machines and sanitizer builds; a quadratic step on the large rows
        // would take minutes
        EXPECT_LT(seconds, 60.0) << c->what;
    }
}

TEST(HostileInput, TreeFiles) {
    const std::string where = "Error: \"primates.tre\" line 1: ";
    // Expected by rows as different as an unclosed group before the semicolon, a second tree on
    // the line and a label after the last parenthesis.
    const std::string atRoot = where + "We expect to finish at the root node\n";
    const std::string noTree =
        "Error: the model needs at least one tree in \"primates.tre\", which holds none\n";
    // Errors in the text of a tree are expected on standard output, while a file without trees or
    // a directory is reported on standard error. In the row with an age out of range, 1e308 +
    // 1.7e308 exceeds the largest double, about 1.8e308, though each length fits. 1e-400
    // underflows to 0 and is refused; 1e-310 is still representable and is read. The rows 100,000
    // levels deep could exhaust the stack of code that recursed once per level.
    const HostileCase cases[] = {
        {"empty file", "", kPhy2, 1, "", noTree},
        {"white space only", " \n\t\r\n\n", kPhy2, 1, "", noTree},
        {"byte-order mark", "\xEF\xBB\xBF(A:1,B:1);\n", kPhy2, 1,
         where + "expected \"(\" to begin the tree, found \"\xEF\xBB\xBF\"\n", ""},
        {"NUL byte inside a name: read as a name byte", s("(A\0:1,B:1);\n", 12), kPhy2, 0,
         kCompletion, ""},
        {"CRLF line ends", "(A:1,B:1);\r\n\r\n", kPhy2, 0, kCompletion, ""},
        {"no final line feed", "(A:1,B:1);", kPhy2, 0, kCompletion, ""},
        {"unclosed last group without \";\": read", "(A:1,B:1", kPhy2, 0, kCompletion, ""},
        {"one \")\" too many", "(A:1,B:1));\n", kPhy2, 1,
         "Error: We cannot find an expected ancestor\n", ""},
        {"one \")\" missing before \";\"", "((A:1,B:1):1,C:2;\n", kPhy2, 1, atRoot, ""},
        {"missing comma: \"A B\" is one name", "((A B:1):1,C:2);\n", kPhy2, 1,
         where + "a group has only one member; only binary trees are read\n", ""},
        {"text after \";\"", "(A:1,B:1); C\n", kPhy2, 1,
         where + "a group has more than two members; only binary trees are read\n", ""},
        {"second tree on the line", "(A:1,B:1);(C:1,D:1);\n", kPhy2, 1, atRoot, ""},
        {"inner-node label", "(A:1,B:1)X;\n", kPhy2, 1, atRoot, ""},
        {"quoted labels are name bytes", "('A':1,'B':1);\n", kPhy2, 0, kCompletion, ""},
        {"comments are name bytes", "([a comment]A:1,B:1);\n", kPhy2, 0, kCompletion, ""},
        {"multifurcation", "(A:1,B:1,C:1);\n", kPhy2, 1,
         where + "a group has more than two members; only binary trees are read\n", ""},
        {"one-member group", "((A:1):1,B:2);\n", kPhy2, 1,
         where + "a group has only one member; only binary trees are read\n", ""},
        {"missing branch lengths: all ages 0", "(A,B);\n", kPhy2, 0, kCompletion, ""},
        {"negative branch lengths", "(A:-1,B:-1);\n", kPhy2, 0, kCompletion, ""},
        {"exponent form", "(A:1.5e-3,B:15E-4);\n", kPhy2, 0, kCompletion, ""},
        {"nan branch length", "(A:nan,B:1);\n", kPhy2, 1,
         where + "the branch length \"nan\" is not a number\n", ""},
        {"inf branch length", "(A:1,B:inf);\n", kPhy2, 1,
         where + "the branch length \"inf\" is not a number\n", ""},
        {"branch length out of range", "(A:1,B:1e400);\n", kPhy2, 1,
         where + "the branch length \"1e400\" is out of range\n", ""},
        {"100,000 nested \"(\"", std::string(100000, '(') + "A\n", kPhy2, 1,
         where + "a group has only one member; only binary trees are read\n", ""},
        {"a 1 MB name", "(" + std::string(1 << 20, 'n') + ":1,B:1);\n", kPhy2, 0, kCompletion, ""},
        {"a caterpillar of 100,000 tips", testing_support::caterpillarNewick(100000) + "\n",
         oneSitePerTaxon(100000), 0, kCompletion, ""},
        {"a directory, not a file", "", kPhy2, 1, "",
         "Error: \"primates.tre\" is a directory, not a file\n", "primates.tre"},
        {"branch length that underflows to 0", "(A:1e-400,B:1);\n", kPhy2, 1,
         where + "the branch length \"1e-400\" is out of range\n", ""},
        {"lengths in range, an age beyond it", "(C:1,(A:1e308,B:1e308):1.7e308);\n", kPhy2, 1,
         where + "the branch lengths give an age or a branch beyond the largest double\n", ""},
        {"subnormal branch length: read as it rounds", "(A:1e-310,B:1e-310);\n", kPhy2, 0,
         kCompletion, ""},
    };
    runCases(std::begin(cases), std::end(cases));
}

// Rejections here are expected on standard error, so their out column is empty and goes unchecked.
TEST(HostileInput, AlignmentFiles) {
    const std::string where = "Error: \"primates.phy\" line ";
    const std::string header =
        "expected a header with the number of taxa and the number of sites, found ";
    // The header's counts are held against the rows that follow: 2000000000 taxa are refused after
    // the 2 present. For sites the reverse is allowed, so a header of 2 with rows of 4 is read. In
    // the expected byte-order mark message the literal is split before "2 4" because a hex escape
    // would take the digit 2 as part of itself.
    const HostileCase cases[] = {
        {"empty file", kTree2, "", 1, "",
         where + "1: the file is empty; expected a header with the number of taxa and the number "
                 "of sites\n"},
        {"blank header", kTree2, "\n2 4\nA ACGT\nB ACGA\n", 1, "",
         where + "1: " + header + "\"\"\n"},
        {"non-numeric header", kTree2, "two four\nA ACGT\nB ACGA\n", 1, "",
         where + "1: " + header + "\"two four\"\n"},
        {"byte-order mark", kTree2, "\xEF\xBB\xBF" + kPhy2, 1, "",
         where + "1: " + header +
             "\"\xEF\xBB\xBF"
             "2 4\"\n"},
        {"zero taxa", kTree2, "0 4\n", 1, "", where + "1: the header announces no taxa\n"},
        {"negative sites", kTree2, "2 -4\nA ACGT\nB ACGA\n", 1, "",
         where + "1: the number of sites \"-4\" is negative\n"},
        {"huge counts", kTree2, "99999999999 4\nA ACGT\n", 1, "",
         where + "1: the number of taxa \"99999999999\" is out of range\n"},
        {"more taxa announced than given", kTree2, "2000000000 4\nA ACGT\nB ACGA\n", 1, "",
         where + "3: the file ends after 2 of the 2000000000 taxa of the header\n"},
        {"more sites announced than given", kTree2, "2 2000000000\nA ACGT\nB ACGA\n", 1, "",
         where + "2: the row of taxon \"A\" holds 4 of the 2000000000 sites\n"},
        {"fewer sites announced than given: rows kept whole", kTree2, "2 2\nA ACGT\nB ACGA\n", 0,
         kCompletion, ""},
        {"name glued to its data in ten columns", kTree2, "2 4\nHuman_____ACGT\nB ACGA\n", 1, "",
         where + "2: the row of taxon \"Human_____ACGT\" holds 0 of the 4 sites\n"},
        {"spaces and tabs inside sequences", kTree2, "2 8\nA AC GT\tAC GT\nB ACGA ACGA\n", 0,
         kCompletion, ""},
        {"lower case, digits, \".\" and \"*\"", kTree2, "2 4\nA acgt\nB 1.*A\n", 0, kCompletion,
         ""},
        {"CRLF line ends", kTree2, "2 4\r\nA ACGT\r\n\r\nB ACGA\r\n", 0, kCompletion, ""},
        {"no final line feed", kTree2, "2 4\nA ACGT\nB ACGA", 0, kCompletion, ""},
        {"NUL bytes inside a sequence", kTree2, s("2 4\nA AC\0T\nB ACGA\n", 18), 0, kCompletion,
         ""},
        {"taxa and tips disagree", kTree2, "3 4\nA ACGT\nB ACGA\nC ACGA\n", 1, "",
         "Error: the tree of \"primates.tre\" has 2 tips but the alignment \"primates.phy\" has 3 "
         "taxa; they must match\n"},
        {"a directory, not a file", kTree2, "", 1, "",
         "Error: \"primates.phy\" is a directory, not a file\n", "primates.phy"},
    };
    runCases(std::begin(cases), std::end(cases));
}

}  // namespace
