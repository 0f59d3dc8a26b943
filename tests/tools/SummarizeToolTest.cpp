// quorvanta-summarize, run as a user runs it, on a log written by the sampler.

#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "distributions/RandomNumberGenerator.h"
#include "summary/ConvergenceDiagnostics.h"
#include "summary/ParameterTable.h"
#include "support/TestSupport.h"

using testing_support::count;
using testing_support::lines;
using testing_support::ProcessResult;
using testing_support::readFile;
using testing_support::runProcess;
using testing_support::runSeededSampler;
using testing_support::ScratchDirectory;
using testing_support::writeFile;

namespace {

// A log of 200 samples from a seeded run on a small tree.
void writeRunLog(const ScratchDirectory& dir) {
    // The tree and the alignment must name the same taxa a, b and c.
    writeFile(dir.file("primates.tre"), "((a:0.5,b:0.5):0.5,c:1);\n");
    writeFile(dir.file("primates.phy"), "3 2\na AC\nb AC\nc AG\n");
    // runSeededSampler is given no directory, so the working directory of the whole test process
    // is switched to the scratch directory for the run and then set back for the tests that
    // follow.
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    // The run leaves my_analysis.log with the states 0, 10, ..., 1990, which are the 200 samples.
    runSeededSampler(8, 2000);
    std::filesystem::current_path(previous);
}

// Follows one log through the text table, the copy for Tracer and the plot. The copy is summarised
// again, which checks what was written by what can be read from it.
TEST(SummarizeTool, PrintsTheTableAndWritesTracerAndPlotFiles) {
    ScratchDirectory dir;
    writeRunLog(dir);
    const ProcessResult r =
        runProcess(QUORVANTA_SUMMARIZE,
                   {"my_analysis.log", "--burnin", "0.25", "--tracer", "t.log", "--plot", "p.svg"},
                   dir.path());
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // A burn-in of 0.25 takes 50 of the 200 samples and leaves the 150 that the table shows for
    // birth_rate.
    EXPECT_NE(r.out.find("my_analysis.log: 200 samples (states 0 to 1990), the first 50 discarded"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("birth_rate  150"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 (constant)"), std::string::npos) << r.out;  // the clock rate

    const std::string tracer = readFile(dir.file("t.log"));
    EXPECT_EQ(tracer.substr(0, tracer.find('\n')), "state\tbirth_rate\tclock_rate");
    // One header line and all 200 samples: the burn-in is not cut from the copy, so the second
    // summary below has to be given the same --burnin.
    EXPECT_EQ(count(tracer, "\n"), 201u);
    EXPECT_EQ(count(tracer, "\t\n"), 0u);  // no empty last column
    // The copy reads back: the same summary, but for the file's name.
    const ProcessResult again =
        runProcess(QUORVANTA_SUMMARIZE, {"t.log", "--burnin", "0.25"}, dir.path());
    ASSERT_EQ(again.exitStatus, 0) << again.err;
    // Both texts are compared from the end of the first line, because that line starts with the
    // name of the file read.
    EXPECT_EQ(again.out.substr(again.out.find('\n')), r.out.substr(r.out.find('\n')));

    // One row per parameter: the birth rate drawn, the constant clock rate said in words.
    const std::string svg = readFile(dir.file("p.svg"));
    EXPECT_EQ(count(svg, "<g class=\"parameter\""), 2u);
    EXPECT_EQ(count(svg, "class=\"trace\""), 1u);
    EXPECT_EQ(count(svg, "class=\"hpd\""), 1u);
    EXPECT_EQ(count(svg, "class=\"constant\""), 1u);
    // The number of bars depends on the samples, so the test asks only for more than two, enough
    // to show that a histogram was drawn.
    EXPECT_GT(count(svg, "class=\"bar\""), 2u);
    // The skip stands behind the checks that need no other program, so without xmllint only the
    // check of the XML is left out.
    if (access("/usr/bin/xmllint", X_OK) != 0)
        GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
    const ProcessResult lint = runProcess("/usr/bin/xmllint", {"--noout", "p.svg"}, dir.path());
    EXPECT_EQ(lint.exitStatus, 0) << lint.err;
    // The XPath expression gives the name of the outermost element, so a well-formed file of
    // another kind would not pass.
    const ProcessResult root =
        runProcess("/usr/bin/xmllint", {"--xpath", "name(/*)", "p.svg"}, dir.path());
    EXPECT_EQ(root.out, "svg\n");
}

// Four chains with the sampler's columns, made with a fixed seed: AR(1) traces, the fourth
// chain's tree height shifted (so it is flagged), a fixed clock rate. Chain k has 400 + 20 k
// samples, so the diagnostics use the last samples of the longer ones.
std::vector<std::string> writeChains(const ScratchDirectory& dir) {
    // Seeded inside the function, so a second call writes the same files again; the test below
    // relies on this when it calls the function only to get the values back.
    RandomNumberGenerator g(31);
    // One standard normal number from two uniform ones by the Box-Muller formula; the second
    // normal number that the formula offers is not used.
    auto normal = [&g]() {
        return std::sqrt(-2.0 * std::log(g.uniform01())) * std::cos(2.0 * M_PI * g.uniform01());
    };
    // to_chars without a format writes the shortest text that reads back as the same double, so
    // the test can recompute R-hat from the file without rounding. It writes no terminating zero,
    // hence the string made from two pointers, and 32 characters are enough for any double.
    auto text = [](double v) {
        char buffer[32];
        return std::string(buffer, std::to_chars(buffer, buffer + 32, v).ptr);
    };
    std::vector<std::string> files;
    for (int k = 0; k < 4; ++k) {
        std::string log =
            "state\tposterior\tlikelihood\tprior\tbirth_rate\tclock_rate\ttree_height\t"
            "tree_length\n";
        // Each chain starts again at 0 while the generator goes on, so the chains differ though
        // they follow the same rule.
        double a = 0, b = 0;
        for (int i = 0; i < 400 + 20 * k; ++i) {
            // a drives the posterior, likelihood, prior and birth rate, b the tree height and
            // length. b keeps 0.9 of its last value, so it moves more slowly than a, which keeps
            // 0.5.
            a = 0.5 * a + normal();
            b = 0.9 * b + normal();
            // The shift of 3 touches only what comes from b. Tree height and tree length, which is
            // 3 times the height, are therefore the two parameters expected to be flagged.
            const double height = 10 + b + (k == 3 ? 3.0 : 0.0);
            log += std::to_string(1000 * i) + "\t" + text(-100 + a) + "\t" + text(-90 + a) + "\t" +
                   text(-10 + 0.1 * a) + "\t" + text(2 + 0.1 * a) + "\t1\t" + text(height) + "\t" +
                   text(3 * height) + "\n";
        }
        // The names are gathered in chain order, and the caller passes them on as the first
        // arguments of the command.
        files.push_back("run.chain" + std::to_string(k + 1) + ".log");
        writeFile(dir.file(files.back()), log);
    }
    return files;
}

// The cells of a text table's lines: cells stand at least two spaces apart.
std::vector<std::vector<std::string>> textCells(const std::vector<std::string>& tableLines) {
    std::vector<std::vector<std::string>> cells;
    // One space followed by one or more, thus at least two. A single space stays inside its cell,
    // as in "prior mean" or "[0.5, 1]".
    const std::regex gap("  +");
    for (const std::string& line : tableLines) {
        // The index -1 asks for the pieces between the matches instead of the matches themselves.
        cells.emplace_back(std::sregex_token_iterator(line.begin(), line.end(), gap, -1),
                           std::sregex_token_iterator());
    }
    return cells;
}

// Turns the escaped text of an HTML cell back into plain text, so that it can be compared with the
// text table.
std::string unescape(std::string s) {
    // &amp; comes last: if it came first, &amp;lt; would turn into &lt; and then into <, although
    // the text meant was &lt;.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}}) {
        // The search goes on one character behind the replacement, so an & just put in is not read
        // again: &amp;amp; becomes &amp; and stays so.
        for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1))
            s.replace(at, from.size(), to);
    }
    return s;
}

// The same four chains are shown as text, as HTML and as TSV. The HTML is held against the text,
// and the TSV against values computed here from the files.
TEST(SummarizeTool, SeveralChainsGetDiagnosticsInTextTsvAndReport) {
    ScratchDirectory dir;
    std::vector<std::string> args = writeChains(dir);
    args.insert(args.end(), {"--report", "r.html"});
    const ProcessResult text = runProcess(QUORVANTA_SUMMARIZE, args, dir.path());
    ASSERT_EQ(text.exitStatus, 0) << text.err;
    const std::vector<std::string> out = lines(text.out);
    // No --burnin is given, so the default of 0.1 applies: 40 of 400 samples. The states run in
    // steps of 1000, so the last is 399 * 1000.
    EXPECT_EQ(out[0],
              "run.chain1.log: 400 samples (states 0 to 399000), the first 40 discarded as "
              "burn-in");
    EXPECT_EQ(out[4],
              "R-hat, bulk ESS and tail ESS use the last 360 samples of every chain (the "
              "chains differ in length)");
    // The 44 characters end at the opening parenthesis. Six parameters vary because one of the
    // seven columns, the clock rate, is constant.
    EXPECT_EQ(out.back().substr(0, 44), "Warning: 2 of 6 varying parameters flagged (");
    EXPECT_NE(out.back().find("tree_height, tree_length;"), std::string::npos) << out.back();

    // The report's parameter table holds exactly the text table's cells.
    const std::vector<std::string> table(out.begin() + 6, out.begin() + 14);
    // The eight lines taken are the header and one line for each of the seven parameters.
    const std::vector<std::vector<std::string>> expected = textCells(table);
    const std::string html = readFile(dir.file("r.html"));
    const std::size_t begin = html.find("<table class=\"parameters\">");
    ASSERT_NE(begin, std::string::npos);
    // Cut off at the table's own end, so that rows of later tables in the report are not counted.
    const std::string part = html.substr(begin, html.find("</table>", begin) - begin);
    std::vector<std::vector<std::string>> shown;
    // The row pattern stops at the first </tr> because of the *?; a greedy one would run to the
    // last. The dot does not match a line end, so a row has to stand on one line. A cell must hold
    // plain text, since [^<]* stops at any tag.
    const std::regex row("<tr[^>]*>(.*?)</tr>"), cell("<t[hd][^>]*>([^<]*)</t[hd]>");
    for (auto r = std::sregex_iterator(part.begin(), part.end(), row); r != std::sregex_iterator();
         ++r) {
        // A named copy, since the iterators below refer to the string they search and it has to
        // live as long as they do.
        const std::string cells = (*r)[1];
        shown.emplace_back();
        for (auto c = std::sregex_iterator(cells.begin(), cells.end(), cell);
             c != std::sregex_iterator(); ++c)
            shown.back().push_back(unescape((*c)[1]));
        // The text table leaves an empty last cell (no flag) out.
        if (!shown.back().empty() && shown.back().back().empty()) shown.back().pop_back();
    }
    EXPECT_EQ(shown, expected);
    // Two drawings per varying parameter, a line of text for the fixed clock rate.
    EXPECT_EQ(count(html, "<img "), 12u);
    EXPECT_EQ(count(html, "clock_rate is constant: 1 in every sample"), 1u);

    // TSV: the fixed columns, and R-hat in full precision from the last 360 kept samples.
    args.resize(4);
    // Only the four log names are left of the earlier arguments, so this run writes no report.
    args.insert(args.end(), {"--format", "tsv"});
    const ProcessResult tsv = runProcess(QUORVANTA_SUMMARIZE, args, dir.path());
    ASSERT_EQ(tsv.exitStatus, 0) << tsv.err;
    const std::vector<std::string> rows = lines(tsv.out);
    EXPECT_EQ(
        rows[0],
        "parameter\tsamples\tmean\tsd\tmedian\thpd_low\thpd_high\tess\trhat\tess_bulk\tess_tail");
    std::vector<std::string> height;
    // Row 0 is the header, and the parameters follow in the order of the log's columns, so
    // tree_height, the sixth of them, is row 6 and the constant clock rate row 5.
    std::istringstream fields(rows[6]);
    for (std::string f; std::getline(fields, f, '\t');) height.push_back(f);
    ASSERT_EQ(height.size(), 11u);
    EXPECT_EQ(height[0], "tree_height");
    // The column counts all samples kept after the burn-in, 90% of 400, 420, 440 and 460, which is
    // 1548 together. It does not count the 360 per chain that R-hat uses.
    EXPECT_EQ(height[1], std::to_string(360 + 378 + 396 + 414));
    ConvergenceDiagnostics::Chains chains;
    // args holds options by now, so the file names are taken from a second call, which writes the
    // same logs once more.
    for (const std::string& file : writeChains(dir)) {
        std::vector<double> values;
        for (const std::string& line : lines(readFile(dir.file(file)))) {
            std::vector<std::string> f;
            std::istringstream in(line);
            for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
            // Field 6 is tree_height, counted from the state at 0; the header line is the one
            // whose first field is the word state.
            if (f[0] != "state") values.push_back(std::stod(f[6]));
        }
        // The last 360 values of each chain. For the fourth, which has 460 samples and keeps 414,
        // this leaves out 54 more than the burn-in does.
        chains.emplace_back(values.end() - 360, values.end());
    }
    double rhat = 0.0;
    // Field 8 is R-hat. Reading it gives back the double that was written, so it can be compared
    // exactly with the library's result.
    std::from_chars(height[8].data(), height[8].data() + height[8].size(), rhat);
    EXPECT_EQ(rhat, ConvergenceDiagnostics::rhat(chains));
    // The shifted fourth chain must be visible in the value; two numbers close to 1 could also
    // agree if the shift had been lost.
    EXPECT_GT(rhat, 1.01);
    EXPECT_EQ(rows[5].substr(0, 16), "clock_rate\t1548\t");
    // R-hat and the two ESS columns at the end are empty, but their tabs stay, so the row still
    // has all 11 fields.
    EXPECT_EQ(rows[5].substr(rows[5].size() - 3), "\t\t\t");  // constant: undefined

    if (access("/usr/bin/xmllint", X_OK) != 0) GTEST_SKIP() << "xmllint is not installed";
    const ProcessResult lint =
        runProcess("/usr/bin/xmllint", {"--html", "--noout", "r.html"}, dir.path());
    EXPECT_EQ(lint.exitStatus, 0);
    EXPECT_EQ(lint.err, "");
}

// Gives a tree log beside a parameter log and looks for the clade (A,B) with the same numbers in
// each output.
TEST(SummarizeTool, TreeLogsJoinTheTextTsvAndReport) {
    // Four trees of three taxa, the first discarded: clade (A,B) in 2 of the 3 kept trees.
    ScratchDirectory dir;
    // The trees name their tips 1 to 3, which the Translate block maps to A, B and C. A burn-in of
    // 0.25 discards the first of the four, the only one with the clade (A,C).
    writeFile(
        dir.file("run.trees"),
        "#NEXUS\nBegin trees;\n\tTranslate\n\t\t1 A,\n\t\t2 B,\n\t\t3 C\n\t\t;\n"
        "tree STATE_0 = [&R] ((1:1,3:1):1,2:2);\ntree STATE_10 = [&R] ((1:1,2:1):1,3:2);\n"
        "tree STATE_20 = [&R] ((1:0.5,2:0.5):1.5,3:2);\ntree STATE_30 = [&R] ((2:1,3:1):1,1:2);\n"
        "End;\n");
    writeFile(dir.file("run.log"), "state\tmu\n0\t1\n10\t2\n20\t4\n30\t3\n");
    const ProcessResult text = runProcess(
        QUORVANTA_SUMMARIZE,
        {"run.log", "--burnin", "0.25", "--report", "r.html", "--trees", "run.trees"}, dir.path());
    ASSERT_EQ(text.exitStatus, 0) << text.err;
    EXPECT_NE(text.out.find("Trees: 3 after burn-in from 1 file"), std::string::npos) << text.out;
    // The parameter table comes before the part on the trees.
    EXPECT_LT(text.out.find("mu  "), text.out.find("Trees: "));

    const ProcessResult tsv = runProcess(
        QUORVANTA_SUMMARIZE,
        {"run.log", "--burnin", "0.25", "--format", "tsv", "--trees", "run.trees"}, dir.path());
    ASSERT_EQ(tsv.exitStatus, 0) << tsv.err;
    // A blank line separates the parameter table from the clade table, so a reader can split the
    // two, whose columns differ.
    EXPECT_NE(tsv.out.find("\n\nclade\tprobability\tage_mean\tage_hpd_low\tage_hpd_high\n"),
              std::string::npos)
        << tsv.out;
    // 2 of 3 trees in full precision, and the mean of the ages 1 and 0.5.
    EXPECT_NE(tsv.out.find("\nA,B\t0.6666666666666666\t0.75\t"), std::string::npos) << tsv.out;

    const std::string html = readFile(dir.file("r.html"));
    EXPECT_NE(html.find("<h2>Clades</h2>"), std::string::npos);
    // The report rounds the same probability to six digits and sets a space behind the comma in
    // the clade.
    EXPECT_NE(html.find("<td>0.666667</td><td>0.75</td><td>[0.5, 1]</td><td>A, B</td>"),
              std::string::npos);
    EXPECT_EQ(count(html, "<img "), 3u);  // the trace, the histogram, the summary tree
    if (access("/usr/bin/xmllint", X_OK) != 0) GTEST_SKIP() << "xmllint is not installed";
    const ProcessResult lint =
        runProcess("/usr/bin/xmllint", {"--html", "--noout", "r.html"}, dir.path());
    EXPECT_EQ(lint.exitStatus, 0);
    EXPECT_EQ(lint.err, "");
}

// Logs Tracer reads: values that are not finite (BEAST 2), a run still writing (its last line
// cut), states with a gap. Each is summarised, and standard error says in one line per log what
// was left out, missing or not summarised.
TEST(SummarizeTool, ReadsWhatTracerReadsAndSaysWhatItLeftOut) {
    ScratchDirectory dir;
    // A comment line, a header with Sample in place of state, and a first sample whose values are
    // not finite.
    std::string beast = "# BEAST v2.7\nSample\tposterior\tmu\n0\t-Infinity\tNaN\n";
    // With the first sample there are 21, of which the default burn-in takes 2, leaving 19. The
    // values at state 0 go with the burn-in, and the Infinity at i = 15 is the one that has to be
    // reported.
    for (int i = 1; i <= 20; ++i) {
        beast += std::to_string(1000 * i) + "\t" + std::to_string(-100 - i % 3) + "\t" +
                 (i == 15 ? std::string("Infinity") : std::to_string(i % 4)) + "\n";
    }
    writeFile(dir.file("beast.log"), beast);
    // A log without a header whose rows end in a tab. The state 30 is missing between 20 and 40,
    // and the last line stops in the middle of a number.
    writeFile(dir.file("writing.log"), "0\t1\t1\t\n10\t2\t1\t\n20\t3\t1\t\n40\t4\t1\t\n50\t0.");
    const ProcessResult b = runProcess(QUORVANTA_SUMMARIZE, {"beast.log"}, dir.path());
    ASSERT_EQ(b.exitStatus, 0) << b.err;
    EXPECT_EQ(b.err, "");
    EXPECT_NE(b.out.find("NA (non-finite)"), std::string::npos) << b.out;
    EXPECT_NE(b.out.find("\nNote: mu holds 1 non-finite value (NaN, Infinity or -Infinity) among "
                         "its 19 samples after the burn-in"),
              std::string::npos)
        << b.out;
    // In the text format the note stands below the table on standard output, and standard error is
    // empty. With TSV it moves to standard error, so that the output holds nothing but rows.
    const ProcessResult tsv =
        runProcess(QUORVANTA_SUMMARIZE, {"beast.log", "--format", "tsv"}, dir.path());
    ASSERT_EQ(tsv.exitStatus, 0) << tsv.err;
    EXPECT_EQ(count(tsv.err, "\n"), 1u) << tsv.err;
    // rfind with position 0 looks only at the start of the string, so this asks whether the note
    // begins the message.
    EXPECT_EQ(tsv.err.rfind("Note: mu holds 1 non-finite value", 0), 0u) << tsv.err;
    const ProcessResult w = runProcess(QUORVANTA_SUMMARIZE, {"writing.log"}, dir.path());
    ASSERT_EQ(w.exitStatus, 0) << w.err;
    EXPECT_EQ(w.err,
              "Note: \"writing.log\": line 5 left out: the file ends inside it, without a line "
              "end (a run still writing?); 1 sample missing where the states skip steps (1 gap, "
              "the first after state 20)\n");
    // The unfinished line at state 50 counts neither as a sample nor in the range of states.
    EXPECT_NE(w.out.find("writing.log: 4 samples (states 0 to 40)"), std::string::npos) << w.out;
}

TEST(SummarizeTool, BadUsageExitsWithTwoAndBadFilesWithOne) {
    ScratchDirectory dir;
    // The second row has one value where the first has two.
    writeFile(dir.file("short.log"), "0\t1\t1\t\n10\t1\t\n");
    // The first two states set the step to 10, and 25 is not a whole number of steps behind 10. A
    // larger gap such as 10 to 30 would only be noted.
    writeFile(dir.file("uneven.log"), "0\t1\t1\t\n10\t1\t1\t\n25\t1\t1\t\n");
    writeFile(dir.file("good.log"), "0\t1\t1\t\n10\t2\t1\t\n20\t3\t1\t\n");
    // Good in itself, but it names its column mu, which good.log, a log without a header, does not
    // have; it serves for the case of two logs that do not belong together.
    writeFile(dir.file("other.log"), "state\tmu\n0\t1\n10\t2\n");
    std::filesystem::create_directory(dir.file("folder"));
    // As with the simulation tool, 2 is for a wrong command line and 1 for a file that cannot be
    // read or written. The first case with short.log has both faults and ends with 2, so the
    // options are checked before the log is read.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* err;
    } cases[] = {
        {{}, 2, "Error: give a parameter log, --trees FILE..., or both"},
        {{"short.log", "--burnin", "1.5"},
         2,
         "Error: --burnin must be a fraction from 0 to below 1"},
        {{"good.log", "--plot", "x.png"},
         2,
         "Error: --plot writes SVG: the file name must end in .svg, found \"x.png\""},
        {{"good.log", "--report", "x.pdf"},
         2,
         "Error: --report writes HTML: the file name must end in .html, found \"x.pdf\""},
        {{"good.log", "good.log", "--tracer", "t.log"},
         2,
         "Error: --tracer copies one log, but 2 were given"},
        {{"good.log", "--format", "csv"}, 2, "Error: --format: csv not in {text,tsv}\n"},
        {{"none.log"}, 1, "Error: cannot open the log \"none.log\": No such file or directory"},
        {{"folder"}, 1, "Error: \"folder\" is a directory, not a parameter log"},
        {{"short.log"},
         1,
         "Error: \"short.log\" line 2: expected a state and 2 values separated by tabs, found 2 "
         "fields"},
        {{"uneven.log"},
         1,
         "Error: \"uneven.log\" line 3: the state 25 does not follow 10 by the step 10 or a "
         "whole number of steps"},
        {{"good.log", "--burnin", "0.1", "--burnin", "0.2"}, 2, "Error: --burnin given twice\n"},
        {{"good.log", "--burnin", "a tenth"},
         2,
         "Error: --burnin expects a number, found \"a tenth\"\n"},
        {{"good.log", "other.log"},
         1,
         "Error: \"other.log\" has a column \"mu\" that \"good.log\" does not have"},
        {{"good.log", "--plot", "folder/none/p.svg"},
         1,
         "Error: cannot write \"folder/none/p.svg\": No such file or directory"},
        {{"good.log", "--tree-plot", "t.png", "--trees", "good.log"},
         2,
         "Error: --tree-plot writes SVG: the file name must end in .svg, found \"t.png\""},
        {{"--plot", "p.svg", "--trees", "t.trees"},
         2,
         "Error: --plot and --tracer need a parameter log"},
        {{"good.log", "--report", "folder.html/"}, 2, "Error: --report writes HTML"},
    };
    for (const Case& c : cases) {
        const ProcessResult r = runProcess(QUORVANTA_SUMMARIZE, c.args, dir.path());
        EXPECT_EQ(r.exitStatus, c.status) << r.err;
        // Compares the start only, as the tool may add more after the expected text, such as the
        // hint at --help.
        EXPECT_EQ(r.err.substr(0, std::string(c.err).size()), c.err) << r.err;
    }
    EXPECT_EQ(runProcess(QUORVANTA_SUMMARIZE, {"--help"}, dir.path()).exitStatus, 0);

    // A full disk under standard output is a failure, with the system's reason.
    const ProcessResult full = runProcess(
        "/bin/sh", {"-c", std::string("exec '") + QUORVANTA_SUMMARIZE + "' good.log > /dev/full"},
        dir.path());
    // exec puts the tool in the shell's place, so this is the tool's own status.
    EXPECT_EQ(full.exitStatus, 1);
    EXPECT_EQ(full.err, "Error: cannot write to standard output: No space left on device\n");
}

// A run of three taxa and its prior run, as quorvanta-mcmc writes them: the prior run's
// likelihood is 0 and its first 4 of 40 samples (the burn-in of 0.1) lie far off at 1000; each
// run logs a column the other lacks.
const char* const kTrees3 =
    "#NEXUS\nBegin taxa;\n\tDimensions ntax=3;\n\tTaxlabels\n\t\tA\n\t\tB\n\t\tC\n\t\t;\nEnd;\n"
    "Begin trees;\n\tTranslate\n\t\t1 A,\n\t\t2 B,\n\t\t3 C\n\t\t;\n"
    "tree STATE_0 = [&R] ((1:1,2:1):1,3:2);\ntree STATE_10 = [&R] ((1:1,2:1):1,3:2);\n"
    "tree STATE_20 = [&R] ((1:0.5,2:0.5):2.5,3:3);\ntree STATE_30 = [&R] ((2:1,3:1):1,1:2);\n"
    "End;\n";

// Writes run.log and run.trees, and for the prior run one pair of files, or one for each chain,
// under the stem given in prior. Returns the x values that are left after the prior run's burn-in,
// over all its chains, from which the caller works out the expected mean.
std::vector<double> writeRunAndPriorRun(const ScratchDirectory& dir, const std::string& prior,
                                        int priorChains = 1) {
    // Writes each value so that it reads back unchanged; otherwise the mean worked out from the
    // returned values could differ from the tool's.
    auto number = [](double v) {
        char buffer[32];
        return std::string(buffer, std::to_chars(buffer, buffer + 32, v).ptr);
    };
    std::string log = "state\tposterior\tlikelihood\tprior\tx\tage(ab)\tpost_only\n";
    for (int i = 0; i < 20; ++i) {
        // A sine in place of random numbers: x varies between 1.9 and 2.1, and is the same on each
        // run.
        const double x = 2.0 + 0.1 * std::sin(i * 1.3);
        log += std::to_string(10 * i) + "\t" + number(-50 - x) + "\t" + number(-40 - x) + "\t" +
               number(-10 - 0.2 * x) + "\t" + number(x) + "\t" + number(x / 2) + "\t" +
               number(x * x) + "\n";
    }
    writeFile(dir.file("run.log"), log);
    writeFile(dir.file("run.trees"), kTrees3);
    std::vector<double> keptX;
    for (int c = 1; c <= priorChains; ++c) {
        std::string p = "state\tposterior\tlikelihood\tprior\tx\tage(ab)\tprior_only\n";
        for (int i = 0; i < 40; ++i) {
            // Behind the burn-in, x lies from 1 to below 4, and the factor c makes the chains
            // differ. For i = 4 it is 1 + 1.48 = 2.48 in chain 1 and 1 + 2.96 = 3.96 in chain 2.
            const double x = i < 4 ? 1000.0 : 1.0 + std::fmod(i * 0.37 * c, 3.0);
            if (i >= 4) keptX.push_back(x);
            // With a likelihood of 0 the posterior equals the prior, so both columns hold the same
            // number.
            p += std::to_string(100 * i) + "\t" + number(-3 - x) + "\t0\t" + number(-3 - x) + "\t" +
                 number(x) + "\t" + number(x / 3) + "\t" + number(x + 1) + "\n";
        }
        // A single chain is named prior.log and several prior.chain1.log, prior.chain2.log and so
        // on, the two forms that --prior-run looks for.
        const std::string name = priorChains == 1 ? prior : prior + ".chain" + std::to_string(c);
        writeFile(dir.file(name + ".log"), p);
        writeFile(dir.file(name + ".trees"), kTrees3);
    }
    return keptX;
}

TEST(SummarizeTool, APriorRunStandsBesideThePosteriorInTableTsvPlotAndReport) {
    ScratchDirectory dir;
    const std::vector<double> keptX = writeRunAndPriorRun(dir, "prior");
    const ProcessResult r = runProcess(
        QUORVANTA_SUMMARIZE,
        {"run.log", "--prior-run", "prior", "--plot", "p.svg", "--report", "r.html"}, dir.path());
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> out = lines(r.out);
    EXPECT_EQ(out[1],
              "prior run: prior.log: 40 samples (states 0 to 3900), the first 4 discarded as "
              "burn-in");
    // Seven lines: the header and the six parameters of the run. prior_only is not among them.
    const std::vector<std::vector<std::string>> table =
        textCells(std::vector<std::string>(out.begin() + 3, out.begin() + 10));
    EXPECT_EQ(table[0][8], "prior mean");
    EXPECT_EQ(table[0][9], "prior 95% HPD");
    // Only the kept samples of the prior run: its burn-in at 1000 would pull the mean far up.
    double sum = 0.0;
    for (double x : keptX) sum += x;
    // The line within the table, the parameter and its expected prior mean. A dash stands where
    // nothing is compared: post_only is missing from the prior run, while posterior and likelihood
    // are in both logs but are left out of the comparison.
    const struct {
        std::size_t line;
        std::string name, priorMean;
    } rows[] = {
        {1, "posterior", "-"},
        {2, "likelihood", "-"},
        {4, "x", ParameterTable::shortNumber(sum / double(keptX.size()))},
        {6, "post_only", "-"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(table[row.line][0], row.name);
        EXPECT_EQ(table[row.line][8], row.priorMean) << row.name;
    }
    // A column that only the prior run has gets a note in place of a row, since the table lists
    // the parameters of the run.
    EXPECT_NE(r.out.find("Note: only the prior run has prior_only;"), std::string::npos) << r.out;

    // Drawn beside the posterior where compared: prior, x and age(ab), not the likelihood.
    const std::string svg = readFile(dir.file("p.svg"));
    EXPECT_EQ(count(svg, "<polygon class=\"prior\""), 3u);
    const std::string html = readFile(dir.file("r.html"));
    EXPECT_NE(html.find("<th>prior mean</th><th>prior 95% HPD</th>"), std::string::npos);
    EXPECT_NE(html.find("<h3>prior_only (prior run only)</h3>"), std::string::npos);
    // Two drawings per varying parameter of the run (six) and of the one only the prior has.
    EXPECT_EQ(count(html, "<img "), 14u);

    // The prior run's chains, or its log named as it is.
    const struct {
        // The value for --prior-run, either a stem or a file name, with the number of chains to
        // write and the start of each line that must describe them.
        std::string prefix;
        int chains;
        std::vector<std::string> described;
    } prefixes[] = {
        {"pc", 2, {"prior run: pc.chain1.log: 40", "prior run: pc.chain2.log: 40"}},
        {"prior.log", 1, {"prior run: prior.log: 40"}},
    };
    for (const auto& p : prefixes) {
        // The writer adds .log itself, so for the case that names the file prior.log it is given
        // the stem prior. run.log is written again with the same content.
        writeRunAndPriorRun(dir, p.prefix == "prior.log" ? "prior" : p.prefix, p.chains);
        const ProcessResult again =
            runProcess(QUORVANTA_SUMMARIZE, {"run.log", "--prior-run", p.prefix, "--format", "tsv"},
                       dir.path());
        ASSERT_EQ(again.exitStatus, 0) << again.err;
        const ProcessResult text =
            runProcess(QUORVANTA_SUMMARIZE, {"run.log", "--prior-run", p.prefix}, dir.path());
        for (std::size_t k = 0; k < p.described.size(); ++k)
            EXPECT_EQ(lines(text.out)[1 + k].rfind(p.described[k], 0), 0u) << text.out;
        // The three prior columns come after those of a summary without a prior run, so the
        // columns before them keep their places.
        EXPECT_EQ(lines(again.out)[0].substr(lines(again.out)[0].rfind("ess_tail")),
                  "ess_tail\tprior_mean\tprior_hpd_low\tprior_hpd_high");
    }

    if (access("/usr/bin/xmllint", X_OK) != 0) GTEST_SKIP() << "xmllint is not installed";
    EXPECT_EQ(runProcess("/usr/bin/xmllint", {"--noout", "p.svg"}, dir.path()).exitStatus, 0);
    const ProcessResult lint =
        runProcess("/usr/bin/xmllint", {"--html", "--noout", "r.html"}, dir.path());
    EXPECT_EQ(lint.exitStatus, 0);
    EXPECT_EQ(lint.err, "");
}

// A prior run can only be compared if it has the same tips. Each refusal must leave standard
// output empty, so that no half of a comparison is taken for a result.
TEST(SummarizeTool, APriorRunOverOtherTipsOrWithoutALogIsRefused) {
    ScratchDirectory dir;
    writeRunAndPriorRun(dir, "odd");
    std::string other = kTrees3;
    for (const char* from : {"\t\tC\n", "3 C\n"}) {
        // Both patterns have C as the second character from their end, which the replacement below
        // turns into D. Taxon 3 is thereby renamed in the list of taxa and in the Translate block,
        // and the file stays consistent in itself.
        const std::size_t at = other.find(from);
        other.replace(at, std::strlen(from),
                      std::string(from).replace(std::strlen(from) - 2, 1, "D"));
    }
    // Only the trees are replaced. odd.log still fits run.log, so the tips are the one reason left
    // to refuse the run.
    writeFile(dir.file("odd.trees"), other);
    const std::string tips =
        "Error: the prior run's trees \"odd.trees\" and the trees \"run.trees\" have other tips "
        "(only the prior run has D; only the posterior has C); a prior run is the same analysis "
        "without the data\n";
    // The first two cases expect the same message: the trees beside the two logs are compared even
    // when --trees does not name them.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"run.log", "--prior-run", "odd"}, 1, tips},
        {{"run.log", "--prior-run", "odd", "--trees", "run.trees"}, 1, tips},
        {{"run.log", "--prior-run", "none"},
         1,
         "Error: the prior run \"none\" has no log: neither \"none.log\" nor \"none.chain1.log\" "
         "exists\n"},
        {{"--trees", "run.trees", "--prior-run", "odd"},
         2,
         "Error: --prior-run needs the parameter logs of the run to compare it with\nRun with "
         "--help for more information.\n"},
    };
    for (const auto& c : cases) {
        const ProcessResult r = runProcess(QUORVANTA_SUMMARIZE, c.args, dir.path());
        EXPECT_EQ(r.exitStatus, c.status) << c.args.back();
        // The whole text is compared here, with the hint at --help that follows an error of the
        // command line.
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

// The analysis record beside the run names its calibrations (one of them in a calibrations file)
// and constraints: they are tabled in the text, tsv and report, named in the report's clade table
// and annotated in the summary tree. A record without any, or none at all, changes no byte.
TEST(SummarizeTool, CalibratedCladesOfTheAnalysisRecordInEveryOutput) {
    ScratchDirectory dir;
    writeRunAndPriorRun(dir, "prior");
    // The first five words are the log, the burn-in and the trees; the options that write files
    // follow. The TSV run further down cuts the list after those five, so their order matters.
    const std::vector<std::string> args = {"run.log",   "--burnin",    "0.25",   "--trees",
                                           "run.trees", "--report",    "r.html", "--summary-tree",
                                           "s.tre",     "--tree-plot", "s.svg"};
    // Runs the same command each time and returns the text, the report, the summary tree and its
    // drawing, in this order; with[0] to with[3] below refer to it.
    auto outputs = [&]() {
        const ProcessResult r = runProcess(QUORVANTA_SUMMARIZE, args, dir.path());
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return std::vector<std::string>{r.out, readFile(dir.file("r.html")),
                                        readFile(dir.file("s.tre")), readFile(dir.file("s.svg"))};
    };
    // Taken before any record exists, so it has to stay ahead of the first writeFile of
    // run.analysis.toml.
    const std::vector<std::string> without = outputs();
    // The record is found by its name beside run.log, as no argument mentions it. Its lists are
    // empty, so all four outputs must stay the same.
    writeFile(dir.file("run.analysis.toml"),
              "alignment = \"data.phy\"\ncalibration = []\nconstraint = []\nlog-clade = []\n");
    EXPECT_EQ(outputs(), without);

    writeFile(dir.file("cal.txt"), "# the file's calibration\n\nbc=B,C:exponential(1),free\n");
    // The record writes the clade as B,A and the outputs as A,B, so the order of the names in the
    // record must not matter. The third calibration comes from cal.txt, whose comment and blank
    // line are to be skipped.
    writeFile(dir.file("run.analysis.toml"),
              "alignment = \"data.phy\"\ncalibration = [\"ab=B,A:uniform(0.5,2)\"]\n"
              "constraint = [\"all=ALL\"]\ncalibrations = \"cal.txt\"\n\n[inputs]\n"
              "\"data.phy\" = \"sha256:00\"\n");
    // The root is 2, 3 and 2 old in the three kept trees, which gives the mean 2.33333 of the
    // clade ALL.
    const std::vector<std::string> with = outputs();
    // Kept trees 2 to 4: (A,B) in two at 1 and 0.5, (B,C) in one at 1.
    EXPECT_NE(with[0].find("\n\nCalibrated and constrained clades of the analysis (ages: mean and "
                           "95% HPD over the trees that hold the clade):\n\n"
                           "name  calibration           probability  age mean  95% HPD   clade\n"
                           "ab    uniform(0.5,2)        0.666667     0.75      [0.5, 1]  A,B\n"
                           "all   constraint            1            2.33333   [2, 3]    ALL "
                           "(every taxon: the root)\n"
                           "bc    exponential(1), free  0.333333     1         [1, 1]    B,C\n"),
              std::string::npos)
        << with[0];
    EXPECT_NE(with[2].find(",calibration=\"ab\",calibration_density=\"uniform(0.5,2)\"]"),
              std::string::npos)
        << with[2];
    // The root's annotation is the last one in the Newick text, so the closing semicolon follows
    // it directly.
    EXPECT_NE(with[2].find(",constraint=\"all\"];"), std::string::npos) << with[2];
    EXPECT_NE(with[1].find("<h2>Calibrated and constrained clades</h2>"), std::string::npos);
    EXPECT_NE(with[1].find("<th>probability</th><th>age mean</th><th>95% HPD</th><th>calibration"
                           "</th><th>clade</th>"),
              std::string::npos);
    EXPECT_NE(with[1].find("<td>0.666667</td><td>0.75</td><td>[0.5, 1]</td><td>ab</td><td>A, B"
                           "</td>"),
              std::string::npos);
    EXPECT_EQ(count(with[3], "<circle class=\"calibration\""), 2u);  // (B,C) is not in the tree

    std::vector<std::string> tsv = args;
    // Keeps the log, the burn-in and the trees, and drops the options that write the report, the
    // summary tree and the drawing.
    tsv.resize(5);
    tsv.insert(tsv.end(), {"--format", "tsv"});
    const ProcessResult t = runProcess(QUORVANTA_SUMMARIZE, tsv, dir.path());
    ASSERT_EQ(t.exitStatus, 0) << t.err;
    // The clades form a table of their own behind a blank line, with the kind and the density in
    // separate columns and the probability in full precision.
    EXPECT_NE(t.out.find("\n\nname\tkind\tdensity\tprobability\tage_mean\tage_hpd_low\t"
                         "age_hpd_high\tclade\nab\tcalibration\tuniform(0.5,2)\t"
                         "0.6666666666666666\t0.75\t0.5\t1\tA,B\n"),
              std::string::npos)
        << t.out;

    if (access("/usr/bin/xmllint", X_OK) != 0) GTEST_SKIP() << "xmllint is not installed";
    EXPECT_EQ(runProcess("/usr/bin/xmllint", {"--noout", "s.svg"}, dir.path()).exitStatus, 0);
    const ProcessResult lint =
        runProcess("/usr/bin/xmllint", {"--html", "--noout", "r.html"}, dir.path());
    EXPECT_EQ(lint.exitStatus, 0);
    EXPECT_EQ(lint.err, "");
}

}  // namespace
