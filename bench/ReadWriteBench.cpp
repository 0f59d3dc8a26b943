// Readers, the Newick writer and the tree's copies at two sizes each: the cost per byte or per
// node should stay the same when the input grows tenfold.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "data/Alignment.h"
#include "data/AlignmentReader.h"
#include "data/FastaReader.h"
#include "data/NexusReader.h"
#include "distributions/RandomNumberGenerator.h"
#include "support/SimulatedData.h"
#include "tree/NewickTreeReader.h"
#include "tree/Tree.h"

namespace {

// Builds the PHYLIP text that ReadPhylip writes to disk: a line with the two counts, then one row
// per taxon. The generator starts from a fixed seed, so the same sizes give the same bytes in
// every run and timings can be compared.
std::string phylipText(std::size_t taxa, std::size_t sites) {
    RandomNumberGenerator g(3);
    std::string text = std::to_string(taxa) + " " + std::to_string(sites) + "\n";
    // The 16 spare bytes per row cover the name, the space and the newline: "taxon999 " and its
    // newline take 10, and what is left over absorbs the header.
    text.reserve(taxa * (sites + 16));
    for (std::size_t t = 0; t < taxa; ++t) {
        text += "taxon" + std::to_string(t) + " ";
        // The cast truncates, so a draw of 0.6 gives 2.4, index 2 and the letter G. Draws must
        // stay below 1, since index 4 is the literal's terminating null.
        for (std::size_t s = 0; s < sites; ++s) text += "ACGT"[std::size_t(g.uniform01() * 4)];
        text += '\n';
    }
    return text;
}

// Generating and writing the file happen before the loop, so the timed part is opening it, parsing
// it and destroying the alignment.
void ReadPhylip(benchmark::State& state) {
    const std::string path = "/tmp/quorvanta-bench-" + std::to_string(state.range(0)) + ".phy";
    const std::string text = phylipText(1000, std::size_t(state.range(0)));
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the loop opens it.
    std::ofstream(path, std::ios::binary) << text;
    AlignmentReader reader;
    for (auto _ : state) {
        std::ifstream in(path, std::ios::binary);
        std::unique_ptr<Alignment> a;
        std::string message;
        if (!reader.parsePhylip(in, path, a, message)) state.SkipWithError(message.c_str());
        benchmark::DoNotOptimize(a.get());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(text.size()));
    state.SetLabel("1000 taxa x " + std::to_string(state.range(0)) + " sites");
    std::remove(path.c_str());
}
BENCHMARK(ReadPhylip)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same random rows of 1,000 taxa as PHYLIP, NEXUS (sequential, a row per line) and FASTA
// (60 sites a line, as most programs write it), each read by the toolkit's reader of its
// format: the time per byte should stay flat as the rows grow, and NEXUS and FASTA within twice
// PHYLIP's. QUORVANTA_BENCH_LARGE=1 adds rows of 1,000,000 sites (files of about 1 GB each).
enum AlignmentFormat { kPhylip, kNexus, kFasta };

// Bases are drawn in the same order whatever the format, so for equal sizes the three texts hold
// identical sequences and differ only in their framing.
std::string alignmentText(int format, std::size_t taxa, std::size_t sites) {
    RandomNumberGenerator g(3);
    std::string text;
    text.reserve(taxa * (sites + sites / 60 + 16) + 200);
    if (format == kPhylip) text = std::to_string(taxa) + " " + std::to_string(sites) + "\n";
    if (format == kNexus) {
        text = "#NEXUS\nBEGIN DATA;\n  DIMENSIONS NTAX=" + std::to_string(taxa) +
               " NCHAR=" + std::to_string(sites) + ";\n  FORMAT DATATYPE=DNA MISSING=? GAP=-;\n"
               "  MATRIX\n";
    }
    for (std::size_t t = 0; t < taxa; ++t) {
        const std::string name = "taxon" + std::to_string(t);
        text += format == kFasta ? ">" + name + "\n" : name + " ";
        for (std::size_t s = 0; s < sites; ++s) {
            text += "ACGT"[std::size_t(g.uniform01() * 4)];
            // A newline ends each full line of 60 and also the last, shorter one: 130 sites break
            // after s = 59, 119 and 129. When sites is a multiple of 60 both conditions meet at
            // the last site, and the single test still adds just one newline.
            if (format == kFasta && (s % 60 == 59 || s + 1 == sites)) text += '\n';
        }
        if (format != kFasta) text += '\n';
    }
    if (format == kNexus) text += "  ;\nEND;\n";
    return text;
}

void ReadAlignmentAs(benchmark::State& state) {
    const int format = int(state.range(0));
    const std::size_t sites = std::size_t(state.range(1));
    // Indexed by AlignmentFormat, so the order must follow the enum. The name also serves as the
    // file's extension, which keeps the formats' files apart.
    static const char* const names[] = {"phylip", "nexus", "fasta"};
    const std::string path = "/tmp/quorvanta-bench-" + std::to_string(sites) + "." + names[format];
    {
        // The text lives only in this block, so its memory, about 1 GB for the large rows, is
        // released before the timed reads begin. Its size is carried out through the counter.
        const std::string text = alignmentText(format, 1000, sites);
        std::ofstream(path, std::ios::binary) << text;
        state.SetLabel(std::string(names[format]) + ", 1000 taxa x " + std::to_string(sites) +
                       " sites, " + std::to_string(text.size() / 1000000) + " MB");
        state.counters["bytes"] = double(text.size());
    }
    const double bytes = state.counters["bytes"];
    AlignmentReader reader;
    for (auto _ : state) {
        std::ifstream in(path, std::ios::binary);
        std::unique_ptr<Alignment> a;
        std::vector<CharacterSet> sets;
        std::string message;
        bool ok = false;
        if (format == kPhylip) {
            ok = reader.parsePhylip(in, path, a, message, AlignmentReader::Extent::kExact);
        } else if (format == kNexus) {
            // This reader is given the path rather than the open stream.
            ok = NexusReader::parseFile(path, a, sets, message);  // as the toolkit reads it
        } else {
            ok = FastaReader::parse(in, path, a, message);
        }
        if (!ok) state.SkipWithError(message.c_str());
        benchmark::DoNotOptimize(a.get());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(bytes));
    std::remove(path.c_str());
}
BENCHMARK(ReadAlignmentAs)
    ->ArgsProduct({{kPhylip, kNexus, kFasta}, {10000, 100000}})
    ->Unit(benchmark::kMillisecond);

// Initialising this constant runs the lambda before main, so the extra benchmarks are registered
// by the time main runs them. The 0 only gives the constant a value.
const int largeReads = [] {
    // Only the variable's presence is tested, so setting it to 0 turns the large reads on as well.
    if (std::getenv("QUORVANTA_BENCH_LARGE") != nullptr) {
        for (int format : {kPhylip, kNexus, kFasta}) {
            benchmark::RegisterBenchmark("ReadAlignmentAs", ReadAlignmentAs)
                ->Args({format, 1000000})
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        }
    }
    return 0;
}();

// Caterpillar (((t0,t1),t2),...) or a balanced tree, with branch lengths.
std::string newickText(bool caterpillar, int tips) {
    if (caterpillar) return testing_support::caterpillarNewick(tips);
    int next = 0;
    std::vector<std::string> level;
    for (int i = 0; i < tips; ++i) level.push_back("t" + std::to_string(next++) + ":1");
    while (level.size() > 1) {
        std::vector<std::string> up;
        // Joins neighbours into the next level up, stopping short of an unpaired last one. Five
        // tips become three subtrees, then two, then one.
        for (std::size_t i = 0; i + 1 < level.size(); i += 2) {
            up.push_back("(" + level[i] + "," + level[i + 1] + "):1");
        }
        // The odd subtree moves up unchanged, keeping the branch length it already has.
        if (level.size() % 2 == 1) up.push_back(level.back());
        level.swap(up);
    }
    // Needs at least one tip, as level would otherwise be empty here.
    return level[0] + ";";
}

// The caller owns the returned tree; the benchmarks below put it straight into a unique_ptr.
Tree* parsed(const std::string& text) {
    NewickTreeReader reader;
    TreeNode* root = nullptr;
    std::string message;
    reader.parseTree(text, root, message);
    return new Tree(root);
}

// The first argument picks the shape (1 for caterpillar, otherwise balanced) and the second the
// number of tips. Building the Tree from the parsed root and destroying it are timed along with
// the parsing.
void ReadNewick(benchmark::State& state) {
    const std::string text = newickText(state.range(0) == 1, int(state.range(1)));
    NewickTreeReader reader;
    for (auto _ : state) {
        TreeNode* root = nullptr;
        std::string message;
        reader.parseTree(text, root, message);
        Tree tree(root);
        benchmark::DoNotOptimize(tree.getRootNode());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(text.size()));
    state.SetLabel(std::string(state.range(0) == 1 ? "caterpillar " : "balanced ") +
                   std::to_string(state.range(1)) + " tips");
}

void WriteNewick(benchmark::State& state) {
    std::unique_ptr<Tree> tree(parsed(newickText(state.range(0) == 1, int(state.range(1)))));
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = tree->getNewickRepresentation();
        // Measured on the written text, whose length need not equal that of the Newick string the
        // tree was parsed from.
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(bytes));
    state.SetLabel(std::string(state.range(0) == 1 ? "caterpillar " : "balanced ") +
                   std::to_string(state.range(1)) + " tips");
}

// A deep copy (with its node list) and its destruction.
void CopyAndDestroyTree(benchmark::State& state) {
    std::unique_ptr<Tree> tree(parsed(newickText(state.range(0) == 1, int(state.range(1)))));
    for (auto _ : state) {
        // The copy goes out of scope at the end of each iteration, which puts its destruction
        // inside the timing.
        Tree copy(*tree);
        benchmark::DoNotOptimize(copy.getRootNode());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(tree->getNumberOfNodes()));
    state.SetLabel(std::string(state.range(0) == 1 ? "caterpillar " : "balanced ") +
                   std::to_string(state.range(1)) + " tips");
}

void NodeList(benchmark::State& state) {
    std::unique_ptr<Tree> tree(parsed(newickText(state.range(0) == 1, int(state.range(1)))));
    for (auto _ : state) {
        // A fresh Tree without a root starts each pass with an empty list. The nodes listed are
        // those of the tree built above, which the next iteration traverses again.
        Tree list(nullptr);
        list.fillNodesByPhylogeneticTraversal(tree->getRootNode());
        benchmark::DoNotOptimize(list.getNumberOfNodes());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(tree->getNumberOfNodes()));
}

// Begins with an arrow so that it can follow BENCHMARK(...) directly. Each pair is the shape and
// the number of tips, giving both shapes at both sizes.
#define TREE_SIZES ->Args({0, 10000})->Args({0, 100000})->Args({1, 10000})->Args({1, 100000})
BENCHMARK(ReadNewick) TREE_SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(WriteNewick) TREE_SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(CopyAndDestroyTree) TREE_SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(NodeList) TREE_SIZES->Unit(benchmark::kMillisecond);

}  // namespace
