/*
 * Helpers shared by the tests: files and scratch directories, child processes, text splitting, and
 * statistics for sampled values. runProcess captures a child's streams in files inside a
 * ScratchDirectory and reads them back before that directory is removed. Entering a
 * ScratchDirectory changes the working directory of the whole process, so nested ones must end in
 * reverse order. The checks made with EXPECT record a failure and let the helper carry on to its
 * return.
 */
#include "support/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "data/Alignment.h"
#include "distributions/RandomNumberGenerator.h"
#include "inference/MCMC.h"
#include "summary/TraceSummary.h"
#include "tree/NewickTreeReader.h"
#include "tree/Tree.h"

namespace testing_support {

std::vector<std::string> rowsOf(const Alignment& a) {
    std::vector<std::string> rows;
    for (std::size_t t = 0; t < a.getNumberOfTaxa(); ++t) {
        std::string row;
        for (std::size_t s = 0; s < a.getNumberOfSites(); ++s) row += a.getNucleotide(t, s);
        rows.push_back(row);
    }
    return rows;
}

// A file that can't be opened gives an empty string, the same as an empty file. Binary mode keeps
// the bytes as they are.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

std::string dataPath(const std::string& name) {
    return std::string(QUORVANTA_TEST_DATA) + "/" + name;
}

ScratchDirectory::ScratchDirectory(bool enter) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvanta-XXXXXX").string();
    // mkdtemp writes the final name over the six X characters, which is why it gets the string's
    // own buffer.
    if (mkdtemp(&pattern[0]) == nullptr) std::abort();
    dir = pattern;
    if (enter) {
        // A non-empty previous also tells the destructor that there is a directory to return to.
        previous = std::filesystem::current_path().string();
        std::filesystem::current_path(dir);
    }
}

ScratchDirectory::~ScratchDirectory() {
    // Done before the removal, so that the process isn't left working in a directory that no
    // longer exists.
    if (!previous.empty()) std::filesystem::current_path(previous);
    std::error_code ignored;
    // The overload with an error code reports failure without throwing a filesystem error, which
    // would end the program if it left a destructor.
    std::filesystem::remove_all(dir, ignored);
}

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workingDirectory) {
    ScratchDirectory capture;
    const std::string outPath = capture.file("stdout");
    const std::string errPath = capture.file("stderr");
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // _exit skips the exit handlers and the flushing of stdio buffers, which the child has
        // copied from the parent; exit could print the parent's pending output twice. 127 is the
        // status shells use for a command they can't run.
        if (in < 0 || out < 0 || err < 0 || chdir(workingDirectory.c_str()) != 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails, since on success it doesn't return.
        _exit(127);
    }
    int status = 0;
    // The child has to end before its files are read, or the text could be incomplete.
    waitpid(pid, &status, 0);
    ProcessResult result;
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    // A final line feed adds no empty line: "a\nb\n" gives two lines, while "a\n\nb" gives three.
    for (std::string line; std::getline(in, line);) v.push_back(line);
    return v;
}

std::vector<std::string> splitAtTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        // Empty fields are kept: "a", two tabs and "b" give three fields, and a tab at the end
        // gives an empty last one. This lets callers count columns.
        fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

std::string runSeededSampler(uint32_t seed, int iterations) {
    testing::internal::CaptureStdout();
    {
        // The inner block destroys the sampler before the captured text is fetched, so output from
        // its destructor would be included.
        MCMC mcmc("primates.phy", RandomNumberGenerator(seed));
        mcmc.run(iterations);
    }
    return testing::internal::GetCapturedStdout();
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Moving on by one character, not by the length of what, finds "aa" twice in "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Counts 8 and 12 expect 10 each and give 4/10 + 4/10 = 0.8. There must be at least one bin and a
// total above zero, or the divisions have no meaning.
double uniformChiSquare(const std::vector<int>& counts, std::string* histogram) {
    double total = 0.0;
    for (int c : counts) total += c;
    const double expected = total / static_cast<double>(counts.size());
    double chiSquare = 0.0;
    if (histogram != nullptr) histogram->clear();
    for (int c : counts) {
        chiSquare += (c - expected) * (c - expected) / expected;
        if (histogram != nullptr) *histogram += std::to_string(c) + " ";
    }
    return chiSquare;
}

// The caller owns the tree.
Tree* treeFromNewick(const std::string& line) {
    NewickTreeReader reader;
    TreeNode* root = nullptr;
    std::string message;
    EXPECT_TRUE(reader.parseTree(line, root, message)) << line << ": " << message;
    return new Tree(root);
}

double essWithPower(const std::vector<double>& x, const std::string& what) {
    const double ess = TraceSummary::effectiveSampleSize(x);
    EXPECT_GE(ess, static_cast<double>(x.size()) / 500.0)
        << what << ": too few effective samples to test (" << ess << " of " << x.size() << ")";
    return ess;
}

double ksDistance(std::vector<double> x, const std::function<double(double)>& cdf) {
    std::sort(x.begin(), x.end());
    const double n = static_cast<double>(x.size());
    double d = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double f = cdf(x[i]);
        // The sample's distribution function jumps from i/n to (i + 1)/n at each sorted point, so
        // both sides are compared. For 0.2 and 0.9 against the uniform distribution the first
        // point gives 0.2 and 0.3, the second 0.4 and 0.1, so the distance is 0.4.
        d = std::max({d, f - static_cast<double>(i) / n, static_cast<double>(i + 1) / n - f});
    }
    return d;
}

}  // namespace testing_support
