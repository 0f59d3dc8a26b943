#include "data/AlignmentReader.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <utility>
#include <vector>

#include "util/MessageText.h"

namespace {

bool isWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Splits a line at white space into the half-open ranges of its tokens.
void tokenize(const std::string& line, std::vector<std::pair<std::size_t, std::size_t>>& tokens) {
    tokens.clear();
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (i < n) {
        while (i < n && isWhiteSpace(line[i])) ++i;
        if (i == n) break;
        std::size_t j = i;
        while (j < n && !isWhiteSpace(line[j])) ++j;
        tokens.emplace_back(i, j);
        i = j;
    }
}

enum class CountStatus { ok, notANumber, outOfRange };

// The leading decimal integer of a token (optional sign, then digits; the rest is ignored).
CountStatus readCount(const std::string& token, int64_t& value) {
    std::size_t i = 0;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
    if (i == token.size() || token[i] < '0' || token[i] > '9') return CountStatus::notANumber;
    const int64_t limit = negative ? int64_t(INT32_MAX) + 1 : int64_t(INT32_MAX);
    value = 0;
    for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
        value = value * 10 + (token[i] - '0');
        if (value > limit) return CountStatus::outOfRange;
    }
    if (negative) value = -value;
    return CountStatus::ok;
}

// "1 taxon", "3 taxa".
std::string counted(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

AlignmentReader::AlignmentReader() {}

AlignmentReader::~AlignmentReader() {}

bool AlignmentReader::parsePhylip(std::istream& in, const std::string& fileName,
                                  std::unique_ptr<Alignment>& result, std::string& message) const {
    return parsePhylip(in, fileName, result, message, Extent::kAtLeast);
}

bool AlignmentReader::parsePhylip(std::istream& in, const std::string& fileName,
                                  std::unique_ptr<Alignment>& result, std::string& message,
                                  Extent extent) const {
    result.reset();
    const bool exact = extent == Extent::kExact;
    // A name with a blank ("Homo sapiens") gives its second word to the data, and a name glued
    // to its data (ten columns without a blank) takes the data in.
    const char* const nameHint =
        "; a name cannot hold blanks, and white space must separate it from its data";
    auto fail = [&](unsigned long long lineNumber, const std::string& text) {
        message = "Error: " + MessageText::location(fileName, lineNumber) + text;
        return false;
    };

    std::string line;
    std::vector<std::pair<std::size_t, std::size_t>> tokens;
    const char* const expectedHeader =
        "expected a header with the number of taxa and the number "
        "of sites, found ";
    // A read error is not the end of the file: the rows after it would be lost unseen.
    auto readFailed = [&](unsigned long long lineNumber) {
        return fail(lineNumber, "reading the file failed here");
    };
    if (!std::getline(in, line)) {
        if (in.bad()) return readFailed(1);
        return fail(1,
                    "the file is empty; expected a header with the number of taxa and the "
                    "number of sites");
    }
    tokenize(line, tokens);
    if (tokens.size() < 2) return fail(1, expectedHeader + MessageText::quoted(line));
    int64_t counts[2] = {0, 0};
    const char* const what[2] = {"taxa", "sites"};
    for (int k = 0; k < 2; ++k) {
        const std::string token = line.substr(tokens[k].first, tokens[k].second - tokens[k].first);
        CountStatus status = readCount(token, counts[k]);
        if (status == CountStatus::notANumber) {
            return fail(1, expectedHeader + MessageText::quoted(line));
        }
        if (status == CountStatus::outOfRange) {
            return fail(1, "the number of " + std::string(what[k]) + " " +
                               MessageText::quoted(token) + " is out of range");
        }
        if (counts[k] < 0) {
            return fail(1, "the number of " + std::string(what[k]) + " " +
                               MessageText::quoted(token) + " is negative");
        }
    }
    if (counts[0] == 0) return fail(1, "the header announces no taxa");
    const std::size_t numberOfTaxa = static_cast<std::size_t>(counts[0]);
    const std::size_t numberOfSites = static_cast<std::size_t>(counts[1]);

    // Rows are created as their names appear, so a header announcing more taxa than the file
    // holds costs nothing before it is rejected.
    std::vector<std::string> names;
    std::vector<std::vector<char>> rows;
    std::vector<unsigned long long> nameLines;
    std::vector<char> nameAlone;  // the row's first line held its name and nothing else
    std::size_t cursor = 0;
    std::size_t fullRows = 0;  // rows holding every site of the header
    bool firstBlockDone = false;
    unsigned long long lineNumber = 1;
    while (std::getline(in, line)) {
        ++lineNumber;
        tokenize(line, tokens);
        if (tokens.empty()) continue;  // empty or white space only: counts for nothing
        if (exact && firstBlockDone && fullRows == numberOfTaxa) {
            // Every row is complete, so this line can only be a row the header does not count
            // (a name and data) or sites beyond its count (data alone).
            if (tokens.size() >= 2) {
                return fail(lineNumber,
                            "the header says " + counted(numberOfTaxa, "taxon", "taxa") +
                                ", but row " + std::to_string(numberOfTaxa + 1) +
                                " follows (taxon " +
                                MessageText::quoted(line.substr(
                                    tokens[0].first, tokens[0].second - tokens[0].first)) +
                                ")");
            }
            return fail(lineNumber, "the header says " + counted(numberOfSites, "site", "sites") +
                                        ", but the rows go on: this line would add to the "
                                        "complete row of taxon " +
                                        MessageText::quoted(names[cursor]));
        }
        std::size_t first = 0;
        if (!firstBlockDone) {
            names.push_back(line.substr(tokens[0].first, tokens[0].second - tokens[0].first));
            nameLines.push_back(lineNumber);
            nameAlone.push_back(tokens.size() == 1);
            rows.emplace_back();
            first = 1;
        }
        std::vector<char>& row = rows[cursor];
        const std::size_t before = row.size();
        for (std::size_t t = first; t < tokens.size(); ++t) {
            row.insert(row.end(), line.begin() + static_cast<std::ptrdiff_t>(tokens[t].first),
                       line.begin() + static_cast<std::ptrdiff_t>(tokens[t].second));
        }
        if (exact && row.size() > numberOfSites) {
            return fail(lineNumber, "the row of taxon " + MessageText::quoted(names[cursor]) +
                                        " holds " + std::to_string(row.size()) +
                                        " characters by this line, more than the header's " +
                                        counted(numberOfSites, "site", "sites") +
                                        (firstBlockDone ? "" : nameHint));
        }
        if (before < numberOfSites ? row.size() >= numberOfSites : first == 1) ++fullRows;
        if (++cursor == numberOfTaxa) {
            cursor = 0;
            firstBlockDone = true;
        }
    }
    if (in.bad()) return readFailed(lineNumber + 1);
    if (!firstBlockDone) {
        return fail(lineNumber, "the file ends after " + std::to_string(names.size()) + " of the " +
                                    std::to_string(numberOfTaxa) + " taxa of the header");
    }
    for (std::size_t i = 0; i < numberOfTaxa; ++i) {
        if (rows[i].size() < numberOfSites) {
            return fail(nameLines[i], "the row of taxon " + MessageText::quoted(names[i]) +
                                          " holds " + std::to_string(rows[i].size()) + " of the " +
                                          std::to_string(numberOfSites) + " sites" +
                                          (exact && nameAlone[i] ? nameHint : ""));
        }
    }
    result.reset(new Alignment(numberOfTaxa, numberOfSites));
    result->setTaxonNames(names);
    result->setMatrix(std::move(rows));
    return true;
}

Alignment AlignmentReader::readPhylip(const std::string& fileName) const {
    std::ifstream in(fileName.c_str(), std::ios::binary);
    if (!in) {
        std::cerr << "Cannot open file \"" << fileName << "\"" << std::endl;
        std::exit(1);
    }
    // A directory opens like a file but reads as nothing, which would pass for an empty file.
    std::error_code ignored;
    if (std::filesystem::is_directory(fileName, ignored)) {
        std::cerr << "Error: " << MessageText::fileName(fileName) << " is a directory, not a file"
                  << std::endl;
        std::exit(1);
    }
    std::unique_ptr<Alignment> alignment;
    std::string message;
    if (!parsePhylip(in, fileName, alignment, message)) {
        std::cerr << message << std::endl;
        std::exit(1);
    }
    return std::move(*alignment);
}
