// Fuzz target for the NEXUS reader: any bytes, read as an alignment file.
//
// Every input is either read or rejected with a one-line "Error: " message naming the file, and
// nothing is handed back on a refusal. What is read keeps the reader's promises: as many names
// as rows, the names distinct, every row as long as the alignment, every set's sites ascending
// and within it. And it reads back: the alignment written out again as a plain sequential
// NEXUS file (names quoted, each row on its line, the sets as lists of sites) is read to the
// same names, rows and sets.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "data/Alignment.h"
#include "data/NexusReader.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        q += c;
        if (c == '\'') q += '\'';
    }
    return q + "'";
}

// A byte that the rewritten matrix can carry as it stands: not white space or punctuation the
// matrix reads specially.
bool plain(char c) {
    return !(c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' ||
             c == '[' || c == ']' || c == '{' || c == '(' || c == ';' || c == '.' || c == '?' ||
             c == '-');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream in(text);
    std::unique_ptr<Alignment> alignment;
    std::vector<CharacterSet> sets;
    std::string message;
    if (!NexusReader::parse(in, "fuzz.nex", alignment, sets, message)) {
        check(message.rfind("Error: \"fuzz.nex\"", 0) == 0);
        check(message.find('\n') == std::string::npos);
        check(alignment == nullptr);
        check(sets.empty());
        return 0;
    }
    const std::size_t taxa = alignment->getNumberOfTaxa(), sites = alignment->getNumberOfSites();
    const std::vector<std::string>& names = alignment->getTaxonNames();
    check(names.size() == taxa && taxa > 0);
    check(std::set<std::string>(names.begin(), names.end()).size() == taxa);
    for (const CharacterSet& set : sets) {
        for (std::size_t i = 0; i < set.sites.size(); ++i) {
            check(set.sites[i] < sites);
            check(i == 0 || set.sites[i - 1] < set.sites[i]);
        }
    }

    bool rewritable = true;
    std::string again = "#NEXUS\nBEGIN DATA;\nDIMENSIONS NTAX=" + std::to_string(taxa) +
                        " NCHAR=" + std::to_string(sites) + ";\nFORMAT MISSING=? GAP=-;\nMATRIX\n";
    for (std::size_t t = 0; t < taxa; ++t) {
        again += quoted(names[t]) + " ";
        for (std::size_t s = 0; s < sites; ++s) {
            const char c = alignment->getNucleotide(t, s);
            rewritable = rewritable && (plain(c) || c == '?' || c == '-');
            again += c;
        }
        again += '\n';
    }
    again += ";\nEND;\nBEGIN SETS;\n";
    for (const CharacterSet& set : sets) {
        again += "CHARSET " + quoted(set.name) + " =";
        for (std::size_t s : set.sites) again += " " + std::to_string(s + 1);
        again += ";\n";
    }
    again += "END;\n";
    if (!rewritable || sites == 0) return 0;
    std::istringstream in2(again);
    std::unique_ptr<Alignment> read;
    std::vector<CharacterSet> readSets;
    check(NexusReader::parse(in2, "again.nex", read, readSets, message));
    check(read->getTaxonNames() == names);
    for (std::size_t t = 0; t < taxa; ++t) {
        for (std::size_t s = 0; s < sites; ++s) {
            check(read->getNucleotide(t, s) == alignment->getNucleotide(t, s));
        }
    }
    check(readSets.size() == sets.size());
    for (std::size_t i = 0; i < sets.size(); ++i) {
        check(readSets[i].name == sets[i].name && readSets[i].sites == sets[i].sites);
    }
    return 0;
}
