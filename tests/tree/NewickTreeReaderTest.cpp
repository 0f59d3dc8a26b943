#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/DecimalCommaLocale.h"
#include "support/FailingInput.h"
#include "support/TestSupport.h"
#include "tree/NewickTreeReader.h"

using testing_support::ScratchDirectory;
using testing_support::writeFile;

namespace {

TEST(NewickTreeReader, SplitsAtTheFiveDelimitersAndTrimsNothing) {
    NewickTreeReader reader;
    EXPECT_EQ(reader.parseNewickString("(A, B);"),
              (std::vector<std::string>{"(", "A", ",", " B", ")", ";"}));
    EXPECT_EQ(reader.parseNewickString("(x:1.5e-3)\r"),
              (std::vector<std::string>{"(", "x", ":", "1.5e-3", ")", "\r"}));
    EXPECT_TRUE(reader.parseNewickString("").empty());
}

struct ReadCase {
    const char* line;
    const char* newick;  // what the tree writes back
    double rootAge;
};

TEST(NewickTreeReader, ReadsTreesAndTurnsBranchLengthsIntoAges) {
    const ReadCase cases[] = {
        {"((A:1.0,B:1.0):2.0,C:3.0);", "((A:1.000000,B:1.000000):2.000000,C:3.000000):0.000000",
         3.0},
        {"((A:1,B:1):1,C:2);", "((A:1.000000,B:1.000000):1.000000,C:2.000000):0.000000", 2.0},
        // the member read last sets its parent's age
        {"(A:1,B:2);", "(A:2.000000,B:2.000000):0.000000", 2.0},
        {"(A:1,B:1):5;", "(A:1.000000,B:1.000000):0.000000", 1.0},
        {"((A:1,B:1):1,C:2)", "((A:1.000000,B:1.000000):1.000000,C:2.000000):0.000000", 2.0},
        {"((A:1.000000,B:1.000000):1.000000,C:2.000000):0.000000",
         "((A:1.000000,B:1.000000):1.000000,C:2.000000):0.000000", 2.0},
        // names keep their blanks; blank-only tokens are ignored
        {"(A:1, B:1);", "( B:1.000000,A:1.000000):0.000000", 1.0},
        {"(A:1,B:1);\r", "(A:1.000000,B:1.000000):0.000000", 1.0},
        {" ( A:1 , B:1 ) ; ", "( A:1.000000, B:1.000000):0.000000", 1.0},
        {"(A: 1,B:\t1);", "(A:1.000000,B:1.000000):0.000000", 1.0},
        // numbers: signs, exponents, bare points; what follows a number is ignored
        {"(A:+.5e1,B:5.);", "(A:5.000000,B:5.000000):0.000000", 5.0},
        {"(A:2E-1,B:0.2xyz);", "(A:0.200000,B:0.200000):0.000000", 0.2},
        {"(A:1e,B:1e+);", "(A:1.000000,B:1.000000):0.000000", 1.0},
        {"(A:0x10,B:0);", "(A:0.000000,B:0.000000):0.000000", 0.0},
        // no branch lengths: everything at age 0
        {"((A,B),C);", "((A:0.000000,B:0.000000):0.000000,C:0.000000):0.000000", 0.0},
        // quotes and brackets are ordinary name bytes
        {"('a b':1,[c]d:1);", "('a b':1.000000,[c]d:1.000000):0.000000", 1.0},
        // a ";" before the tree finds no tree to close
        {";(A:1,B:1);", "(A:1.000000,B:1.000000):0.000000", 1.0},
    };
    NewickTreeReader reader;
    for (const ReadCase& c : cases) {
        TreeNode* root = nullptr;
        std::string message;
        ASSERT_TRUE(reader.parseTree(c.line, root, message)) << c.line << ": " << message;
        Tree tree(root);
        EXPECT_EQ(tree.getNewickRepresentation(), c.newick) << c.line;
        EXPECT_EQ(root->getAge(), c.rootAge) << c.line;
        for (TreeNode* n : tree.getNodes()) {
            if (n->isTip()) {
                EXPECT_EQ(n->getAge(), 0.0) << c.line;
            }
        }
    }
}

// Support values after a group's ")" (IQ-TREE, RAxML, MrBayes): passed over when asked, so the
// tree is the one without them; anything else after ")" still breaks the tree.
TEST(NewickTreeReader, InnerNodeLabelsArePassedOverWhenAsked) {
    const ReadCase cases[] = {
        {"((A:1,B:1)0.95:1,C:2);", "((A:1.000000,B:1.000000):1.000000,C:2.000000):0.000000", 2.0},
        {"((A:1,B:1)'95/100' :1,C:2)root:0.5;",
         "((A:1.000000,B:1.000000):1.000000,C:2.000000):0.000000", 2.0},
        {"((A,B)100,(C,D) 87)1;",
         "((A:0.000000,B:0.000000):0.000000,(C:0.000000,D:0.000000):0.000000):0.000000", 0.0},
    };
    NewickTreeReader reader;
    const auto ignored = NewickTreeReader::InnerLabels::ignored;
    for (const ReadCase& c : cases) {
        TreeNode* root = nullptr;
        std::string message;
        ASSERT_TRUE(reader.parseTree(c.line, root, message, "", ignored)) << c.line << message;
        Tree tree(root);
        EXPECT_EQ(tree.getNewickRepresentation(), c.newick) << c.line;
        EXPECT_EQ(root->getAge(), c.rootAge) << c.line;
        EXPECT_EQ(tree.getNodes().size(), 2 * ((tree.getNodes().size() + 1) / 2) - 1);
        // without being asked, the label is an error, as it always was
        EXPECT_FALSE(reader.parseTree(c.line, root, message)) << c.line;
    }
    TreeNode* root = nullptr;
    std::string message;
    EXPECT_FALSE(reader.parseTree("(A,B)X(C,D);", root, message, "", ignored));
    EXPECT_EQ(message, "Error: We expect to finish at the root node");
    std::istringstream file("(A:1,B:1);\n((A:1,B:1):1,C:2;\n");
    std::vector<Tree> trees;
    EXPECT_FALSE(reader.parseTrees(file, "in.tre", trees, message, ignored));
    EXPECT_EQ(message, "Error: \"in.tre\" line 2: We expect to finish at the root node");
}

TEST(NewickTreeReader, LinesWithoutTokensGiveNoRoot) {
    NewickTreeReader reader;
    for (const char* line : {"", " ", "\r", " \t \r"}) {
        TreeNode* root = reinterpret_cast<TreeNode*>(1);
        std::string message;
        EXPECT_TRUE(reader.parseTree(line, root, message));
        EXPECT_EQ(root, nullptr);
        EXPECT_EQ(reader.createTreeFromNewick(line), nullptr);
    }
}

struct ErrorCase {
    const char* line;
    const char* message;
};

TEST(NewickTreeReader, RejectsWhatIsNotABinaryTree) {
    const std::string ancestor = "Error: We cannot find an expected ancestor";
    const std::string atRoot = "Error: We expect to finish at the root node";
    const ErrorCase cases[] = {
        {"(A:1,B:1));", ancestor.c_str()},
        {"(A,B),C;", ancestor.c_str()},
        {"((A:1,B:1):1,C:2;", atRoot.c_str()},
        // an inner-node label and a second tree on the line end at ";" as before
        {"(A,B)X;", atRoot.c_str()},
        {"(A,B);(C,D);", atRoot.c_str()},
        {"(A,B,C);", "Error: a group has more than two members; only binary trees are read"},
        {"(A,B)(C,D)", "Error: a group has more than two members; only binary trees are read"},
        {"(A)", "Error: a group has only one member; only binary trees are read"},
        {"((A,B));", "Error: a group has only one member; only binary trees are read"},
        {"((A,B),(C", "Error: a group has only one member; only binary trees are read"},
        // found by fuzzing: an empty group is a tip without a name
        {"(", "Error: a group has no members; only binary trees are read"},
        {"(A,(", "Error: a group has no members; only binary trees are read"},
        {"A;", "Error: expected \"(\" to begin the tree, found \"A\""},
        {",(A,B);", "Error: expected \"(\" to begin the tree, found \",\""},
        {")", "Error: expected \"(\" to begin the tree, found \")\""},
        {":1(A,B);", "Error: expected \"(\" to begin the tree, found \":\""},
        {";", "Error: the line holds no tree (expected \"(\")"},
        {"(A:x,B:1);", "Error: the branch length \"x\" is not a number"},
        {"(A:nan,B:1);", "Error: the branch length \"nan\" is not a number"},
        {"(A:-inf,B:1);", "Error: the branch length \"-inf\" is not a number"},
        {"(A:1e999,B:1);", "Error: the branch length \"1e999\" is out of range"},
        {"(A:,B:1);", "Error: the branch length \"B\" is not a number"},
        {"(A:\r,B:1);", "Error: the branch length \"B\" is not a number"},
        // lengths in range whose sum, or whose ages' difference, is not
        {"(C:1,(A:1e308,B:1e308):1.7e308);",
         "Error: the branch lengths give an age or a branch beyond the largest double"},
        {"((A:-1e308,B:-1e308):5,C:1.5e308);",
         "Error: the branch lengths give an age or a branch beyond the largest double"},
    };
    NewickTreeReader reader;
    for (const ErrorCase& c : cases) {
        TreeNode* root = nullptr;
        std::string message;
        EXPECT_FALSE(reader.parseTree(c.line, root, message)) << c.line;
        EXPECT_EQ(message, c.message) << c.line;
        EXPECT_EQ(root, nullptr);
    }
}

// The value a branch length reads as: the root's age in "(A:0,B:text);", which is text + 0.0.
double readLength(const NewickTreeReader& reader, const std::string& text) {
    TreeNode* root = nullptr;
    std::string message;
    EXPECT_TRUE(reader.parseTree("(A:0,B:" + text + ");", root, message)) << text << message;
    if (root == nullptr) return -1.0;
    const double age = root->getAge();
    delete root;
    return age;
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Branch lengths read to exactly the doubles strtod gives in the C locale (the classic reading):
// rounding ties, long mantissas, the edges of the normal and subnormal ranges. Then the same
// texts again in a host program that has set a decimal-comma locale, where strtod would stop at
// the ".": reading "1.5" as 1 there is what this catches.
TEST(NewickTreeReader, BranchLengthsReadTheSameDoublesInEveryLocale) {
    const std::string texts[] = {
        "1.5",
        "+.5e1",
        "5.",
        "-0",
        "0.1",
        "0.30000000000000004",
        "1e-7",
        "2.5E+2",
        "9007199254740993",                            // halfway between two doubles: to even
        "9007199254740993.0000000000000000000000001",  // just above halfway: up
        "123456789012345678901234567890",
        "1.7976931348623157e308",
        "2.2250738585072014e-308",
        "2.2250738585072011e-308",
        "1e-310",
        "4.9406564584124654e-324",
        "2.4703282292062328e-324",  // just above half the smallest subnormal: rounds up to it
        "0e-400",
        "0.000e99999999999999999999",
        "-1e-5",
        std::string(800, '7') + "e-700",
        "0." + std::string(400, '0') + "1e400"};
    NewickTreeReader reader;
    std::vector<double> classic;
    for (const std::string& t : texts) {
        classic.push_back(std::strtod(t.c_str(), nullptr) + 0.0);
        EXPECT_TRUE(sameBits(readLength(reader, t), classic.back())) << t;
    }

    testing_support::DecimalCommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << "no decimal-comma locale installed (Debian: locales-all)";
    ASSERT_EQ(std::strtod("1.5", nullptr), 1.0);  // the locale is in force
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        EXPECT_TRUE(sameBits(readLength(reader, texts[i]), classic[i]))
            << texts[i] << " in " << comma.name();
    }
}

// Beyond the largest double, or so near zero that it would read as 0 although the text is not
// zero: the file does not hold what it says. (Subnormal values are read as they round, above.)
TEST(NewickTreeReader, BranchLengthsOutsideTheDoublesAreRejected) {
    NewickTreeReader reader;
    for (const char* text : {"1e400", "-1e400", "1e-400", "-1e-400", "2.4703282292062327e-324",
                             "1e-99999999999999999999", "1e99999999999999999999", "1e-400x"}) {
        TreeNode* root = nullptr;
        std::string message;
        EXPECT_FALSE(reader.parseTree(std::string("(A:") + text + ",B:1);", root, message));
        EXPECT_EQ(message,
                  "Error: the branch length \"" + std::string(text) + "\" is out of range");
        EXPECT_EQ(root, nullptr);
    }
}

TEST(NewickTreeReader, NestingOneHundredThousandDeepIsRejectedWithoutRecursion) {
    NewickTreeReader reader;
    TreeNode* root = nullptr;
    std::string message;
    EXPECT_FALSE(reader.parseTree(std::string(100000, '(') + "A", root, message));
    EXPECT_EQ(message, "Error: a group has only one member; only binary trees are read");
}

TEST(NewickTreeReader, ReadsEveryTreeOfAFileAndSkipsBlankLines) {
    ScratchDirectory dir;
    writeFile(dir.file("trees.tre"), "\n(A:1,B:1);\r\n\r\n  \n((A:1,B:1):2,C:3);\n\n(X:4,Y:4)");
    NewickTreeReader reader;
    std::vector<Tree> trees = reader.readTrees(dir.file("trees.tre"));
    ASSERT_EQ(trees.size(), 3u);
    EXPECT_EQ(trees[0].getNewickRepresentation(), "(A:1.000000,B:1.000000):0.000000");
    EXPECT_EQ(trees[1].getRootNode()->getAge(), 3.0);
    EXPECT_EQ(trees[2].getNewickRepresentation(), "(X:4.000000,Y:4.000000):0.000000");
    EXPECT_EQ(trees[1].getNodes()[4]->getIndex(), 4);

    writeFile(dir.file("empty.tre"), "");
    EXPECT_TRUE(reader.readTrees(dir.file("empty.tre")).empty());
}

TEST(NewickTreeReader, ParseErrorsOfAFileNameTheLine) {
    NewickTreeReader reader;
    std::istringstream in("(A:1,B:1);\n\n(A:1,B:1,C:1);\n");
    std::vector<Tree> trees;
    std::string message;
    EXPECT_FALSE(reader.parseTrees(in, "t.tre", trees, message));
    EXPECT_EQ(message,
              "Error: \"t.tre\" line 3: a group has more than two members; only binary trees are "
              "read");
    std::istringstream classic("(A:1,B:1));\n");
    EXPECT_FALSE(reader.parseTrees(classic, "t.tre", trees, message));
    EXPECT_EQ(message, "Error: We cannot find an expected ancestor");
}

TEST(NewickTreeReader, MissingFileIsReportedOnStandardErrorAndGivesNoTrees) {
    NewickTreeReader reader;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    std::vector<Tree> trees = reader.readTrees("no/such/file.tre");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not open file \"no/such/file.tre\"\n");
    EXPECT_TRUE(trees.empty());
}

// A read error is reported where it happened; taken for the end of the file, it would hand back
// the trees before it as if they were all.
TEST(NewickTreeReader, ReadErrorsAreNotTheEndOfTheFile) {
    NewickTreeReader reader;
    const struct {
        const char* text;  // what can be read before the error
        int line;
    } cases[] = {{"", 1}, {"(A:1,B:1);\n\n(C:1,D:1);\n", 4}, {"(A:1,B:1);\n(C:1,D:1);", 2}};
    for (const auto& c : cases) {
        testing_support::FailingInput in(c.text);
        std::vector<Tree> trees;
        std::string message;
        EXPECT_FALSE(reader.parseTrees(in, "t.tre", trees, message)) << c.text;
        EXPECT_EQ(message, "Error: \"t.tre\" line " + std::to_string(c.line) +
                               ": reading the file failed here")
            << c.text;
    }
}

TEST(NewickTreeReaderDeathTest, ADirectoryIsReportedAsOneAndEndsTheProcess) {
    ScratchDirectory dir;
    const std::string path = dir.file("trees.tre");
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    NewickTreeReader reader;
    EXPECT_EXIT(reader.readTrees(path), testing::ExitedWithCode(1),
                "^Error: \"" + path + "\" is a directory, not a file\n$");
}

// The public operations print on standard output; the death tests send it to standard error,
// where they can see it.
TEST(NewickTreeReaderDeathTest, MalformedTreesEndTheProcessWithStatusOne) {
    NewickTreeReader reader;
    EXPECT_EXIT(
        {
            dup2(2, 1);
            reader.createTreeFromNewick("(A:1,B:1));");
        },
        testing::ExitedWithCode(1), "^Error: We cannot find an expected ancestor\n$");
    ScratchDirectory dir;
    writeFile(dir.file("bad.tre"), "(A:1,B:1);\n(A,B)X;\n");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            reader.readTrees(dir.file("bad.tre"));
        },
        testing::ExitedWithCode(1),
        "^Error: \".*bad.tre\" line 2: We expect to finish at the root node\n$");
    writeFile(dir.file("label.tre"), "(A:1,B:1);\n\n(A:1,B:1,C);\n");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            reader.readTrees(dir.file("label.tre"));
        },
        testing::ExitedWithCode(1), "line 3: a group has more than two members");
}

}  // namespace
