#include "support/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "data/Alignment.h"
#include "distributions/PureBirthProcess.h"
#include "distributions/RandomNumberGenerator.h"
#include "substitution/PhyloCTMC.h"
#include "substitution/RateMatrix_JC.h"
#include "tree/NewickTreeReader.h"
#include "tree/Tree.h"

namespace testing_support {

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

std::string dataPath(const std::string& name) { return std::string(QUORVANTA_TEST_DATA) + "/" + name; }

ScratchDirectory::ScratchDirectory(bool enter) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvanta-XXXXXX").string();
    if (mkdtemp(&pattern[0]) == nullptr) std::abort();
    dir = pattern;
    if (enter) {
        previous = std::filesystem::current_path().string();
        std::filesystem::current_path(dir);
    }
}

ScratchDirectory::~ScratchDirectory() {
    if (!previous.empty()) std::filesystem::current_path(previous);
    std::error_code ignored;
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
        if (in < 0 || out < 0 || err < 0 || chdir(workingDirectory.c_str()) != 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ProcessResult result;
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
}

Tree* treeFromNewick(const std::string& line) {
    NewickTreeReader reader;
    TreeNode* root = nullptr;
    std::string message;
    EXPECT_TRUE(reader.parseTree(line, root, message)) << line << ": " << message;
    return new Tree(root);
}

Alignment* alignmentOf(const std::vector<std::string>& names, const std::vector<std::string>& rows) {
    Alignment* a = new Alignment(rows.size(), rows.empty() ? 0 : rows[0].size());
    std::vector<std::vector<char>> matrix;
    for (const std::string& r : rows) matrix.emplace_back(r.begin(), r.end());
    a->setTaxonNames(names);
    a->setMatrix(matrix);
    return a;
}

SimulatedData simulate(std::size_t taxa, std::size_t sites, uint32_t seed, double birthRate) {
    RandomNumberGenerator rng(seed);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < taxa; ++i) names.push_back("taxon" + std::to_string(i));
    double rate = birthRate;
    PureBirthProcess process(names, &rate);
    Tree* tree = process.rv(&rng);
    RateMatrix_JC q;
    PhyloCTMC ctmc(tree, &q, nullptr);
    std::vector<std::vector<char>> rows(taxa);
    std::vector<std::string> rowNames;
    while (rows[0].size() < sites) {
        std::unique_ptr<Alignment> part(ctmc.rv(&rng));
        rowNames = part->getTaxonNames();
        for (std::size_t t = 0; t < taxa; ++t) {
            for (std::size_t s = 0; s < part->getNumberOfSites() && rows[t].size() < sites; ++s) {
                rows[t].push_back(part->getNucleotide(t, s));
            }
        }
    }
    Alignment* alignment = new Alignment(taxa, sites);
    alignment->setTaxonNames(rowNames.empty() ? names : rowNames);
    alignment->setMatrix(rows);
    return {tree, alignment};
}

}  // namespace testing_support
