// Fuzz target for the FASTA reader: any bytes, read as an alignment file.
//
// Every input is either read or rejected with a one-line "Error: " message naming the file. An
// alignment that is read must be the one its text gives, which a second, deliberately plain
// reading of the rules works out here: lines split at line feeds, '>' lines naming sequences
// (the first word after the '>'), blank and ';' lines passed over, every other byte that is not
// white space appended to the last sequence.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "data/Alignment.h"
#include "data/FastaReader.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream in(text);
    std::unique_ptr<Alignment> alignment;
    std::string message;
    const bool ok = FastaReader::parse(in, "fuzz.fa", alignment, message);

    std::vector<std::string> names, rows;
    bool plainOk = true;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string first;
        if (!(words >> first) || first[0] == ';') continue;
        if (first[0] == '>') {
            std::string name = first.substr(1);
            if (name.empty() && !(words >> name)) plainOk = false;
            names.push_back(name);
            rows.emplace_back();
            continue;
        }
        if (rows.empty()) plainOk = false;
        if (!plainOk) break;
        for (char c : line) {
            if (!blank(c)) rows.back() += c;
        }
    }
    if (names.empty()) plainOk = false;
    for (const std::string& row : rows) plainOk = plainOk && row.size() == rows.front().size();

    check(ok == plainOk);
    if (!ok) {
        check(message.rfind("Error: \"fuzz.fa\"", 0) == 0);
        check(message.find('\n') == std::string::npos);
        check(alignment == nullptr);
        return 0;
    }
    check(alignment->getTaxonNames() == names);
    check(alignment->getNumberOfSites() == rows.front().size());
    for (std::size_t t = 0; t < rows.size(); ++t) {
        for (std::size_t s = 0; s < rows[t].size(); ++s) {
            check(alignment->getNucleotide(t, s) == rows[t][s]);
        }
    }
    return 0;
}
