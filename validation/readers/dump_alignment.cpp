// Prints an alignment as the toolkit reads it, whatever its format: one line per row,
// "name TAB characters", then one line per character set, "charset TAB name TAB sites" (1-based,
// comma-separated). For comparing with what other programs read from, or write for, the same data.
//
//   dump_alignment FILE

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "data/NexusReader.h"
#include "sampling/AnalysisInput.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: dump_alignment FILE\n";
        return 2;
    }
    std::unique_ptr<Alignment> alignment;
    std::vector<CharacterSet> sets;
    std::string message;
    if (!AnalysisInput::readAlignmentFile(argv[1], alignment, sets, message)) {
        std::cerr << message << "\n";
        return 1;
    }
    for (std::size_t t = 0; t < alignment->getNumberOfTaxa(); ++t) {
        std::string row;
        for (std::size_t s = 0; s < alignment->getNumberOfSites(); ++s) {
            row += alignment->getNucleotide(t, s);
        }
        std::cout << alignment->getTaxonNames()[t] << '\t' << row << '\n';
    }
    for (const CharacterSet& set : sets) {
        std::cout << "charset\t" << set.name << '\t';
        for (std::size_t i = 0; i < set.sites.size(); ++i) {
            std::cout << (i ? "," : "") << set.sites[i] + 1;
        }
        std::cout << '\n';
    }
    return 0;
}
