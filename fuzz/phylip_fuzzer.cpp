// Fuzz target for the PHYLIP reader: any bytes, read as an alignment file.
//
// Every input is either read or rejected with a one-line "Error: " message. An alignment that is
// read must be the one its text gives, which a second, deliberately plain reading of the same
// rules works out here: the header's two counts, a name per taxon from the first block, every
// other token appended to the row of its taxon, and every row at least as long as the count.
// Read exactly (as the toolkit reads), the same text must be read just when every row is exactly
// as long as the count, and then to the same alignment.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "data/Alignment.h"
#include "data/AlignmentReader.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

std::vector<std::string> tokens(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> v;
    for (std::string t; in >> t;) v.push_back(t);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    AlignmentReader reader;
    std::istringstream in(text);
    std::unique_ptr<Alignment> alignment;
    std::string message;
    std::istringstream again(text);
    std::unique_ptr<Alignment> exact;
    std::string exactMessage;
    const bool exactOk =
        reader.parsePhylip(again, "fuzz.phy", exact, exactMessage, AlignmentReader::Extent::kExact);
    if (!exactOk) {
        check(exactMessage.rfind("Error: \"fuzz.phy\" line ", 0) == 0);
        check(exactMessage.find('\n') == std::string::npos);
        check(exact == nullptr);
    }
    if (!reader.parsePhylip(in, "fuzz.phy", alignment, message)) {
        check(message.rfind("Error: \"fuzz.phy\" line ", 0) == 0);
        check(message.find('\n') == std::string::npos);
        check(alignment == nullptr);
        check(!exactOk);
        return 0;
    }
    check(alignment != nullptr);

    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    const std::vector<std::string> header = tokens(line);
    check(header.size() >= 2);
    const std::size_t taxa = std::stoul(header[0]);
    const std::size_t sites = std::stoul(header[1]);
    check(alignment->getNumberOfTaxa() == taxa);
    check(alignment->getNumberOfSites() == sites);

    std::vector<std::string> names;
    std::vector<std::string> rows(taxa);
    std::size_t dataLines = 0;
    while (std::getline(lines, line)) {
        std::vector<std::string> t = tokens(line);
        if (t.empty()) continue;
        std::size_t first = 0;
        if (dataLines < taxa) {
            names.push_back(t[0]);
            first = 1;
        }
        for (std::size_t k = first; k < t.size(); ++k) rows[dataLines % taxa] += t[k];
        ++dataLines;
    }
    check(alignment->getTaxonNames() == names);
    bool rowsExact = true;
    for (std::size_t i = 0; i < taxa; ++i) {
        check(rows[i].size() >= sites);
        rowsExact = rowsExact && rows[i].size() == sites;
        for (std::size_t j = 0; j < sites; ++j) check(alignment->getNucleotide(i, j) == rows[i][j]);
    }
    check(exactOk == rowsExact);
    if (exactOk) {
        check(exact->getTaxonNames() == names);
        for (std::size_t i = 0; i < taxa; ++i) {
            for (std::size_t j = 0; j < sites; ++j) check(exact->getNucleotide(i, j) == rows[i][j]);
        }
    }
    return 0;
}
