/*
 * Turns FASTA text into an alignment whose rows all have one length. A '>' line opens a new row,
 * and the sequence lines after it extend that row until the next '>' line. The names, rows and
 * line numbers grow together, so one index means the same sequence in all three. Lengths are
 * compared only once the stream has ended, and the result is set only on success.
 */
#include "data/FastaReader.h"

#include <cstddef>
#include <istream>
#include <utility>
#include <vector>

#include "util/MessageText.h"

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string sites(std::size_t n) { return std::to_string(n) + (n == 1 ? " site" : " sites"); }

}  // namespace

bool FastaReader::parse(std::istream& in, const std::string& fileName,
                        std::unique_ptr<Alignment>& result, std::string& message) {
    // Cleared first, so every failing return leaves the caller with a null result.
    result.reset();
    std::vector<std::string> names;
    std::vector<std::vector<char>> rows;
    std::vector<unsigned long long> nameLines;
    std::string line;
    unsigned long long lineNumber = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        std::size_t first = 0;
        while (first < line.size() && isBlank(line[first])) ++first;
        // Leading blanks are already passed, so an indented '>' or ';' still counts as a marker,
        // while one further along the line is data. A line holding only a carriage return is
        // skipped too.
        if (first == line.size() || line[first] == ';') continue;
        if (line[first] == '>') {
            std::size_t begin = first + 1;
            while (begin < line.size() && isBlank(line[begin])) ++begin;
            std::size_t end = begin;
            while (end < line.size() && !isBlank(line[end])) ++end;
            if (begin == end) {
                message = "Error: " + MessageText::location(fileName, lineNumber) +
                          "a '>' line must name its sequence (the name follows the '>')";
                return false;
            }
            // The name stops at the first blank and the rest of the line is dropped: ">s1 liver"
            // is named "s1".
            names.emplace_back(line, begin, end - begin);
            nameLines.push_back(lineNumber);
            // Every row but the first is expected as long as the first, so room is made once.
            rows.emplace_back();
            if (rows.size() > 1) rows.back().reserve(rows.front().size());
            continue;
        }
        if (rows.empty()) {
            message = "Error: " + MessageText::location(fileName, lineNumber) +
                      "expected a '>' line naming the first sequence, found " +
                      MessageText::quoted(line.substr(first));
            return false;
        }
        std::vector<char>& row = rows.back();
        // Runs of characters between blanks (usually the whole line), appended at once.
        for (std::size_t i = first; i < line.size();) {
            std::size_t end = i;
            while (end < line.size() && !isBlank(line[end])) ++end;
            row.insert(row.end(), line.begin() + static_cast<std::ptrdiff_t>(i),
                       line.begin() + static_cast<std::ptrdiff_t>(end));
            i = end;
            while (i < line.size() && isBlank(line[i])) ++i;
        }
    }
    // A read error also ends the loop above, so it is ruled out before the rows are judged as
    // complete.
    if (in.bad()) {
        message = "Error: " + MessageText::location(fileName, lineNumber + 1) +
                  "reading the file failed here";
        return false;
    }
    if (rows.empty()) {
        message = "Error: " + MessageText::fileName(fileName) +
                  " holds no sequence (a FASTA sequence begins with a '>' line)";
        return false;
    }
    // The first row sets the length, which may be 0 if every row is empty.
    const std::size_t length = rows.front().size();
    for (std::size_t t = 1; t < rows.size(); ++t) {
        if (rows[t].size() != length) {
            message = "Error: " + MessageText::location(fileName, nameLines[t]) + "the sequence " +
                      MessageText::quoted(names[t]) + " holds " + sites(rows[t].size()) +
                      ", the first (" + MessageText::quoted(names[0]) + ") " + sites(length) +
                      "; the rows of an alignment have one length";
            return false;
        }
    }
    auto alignment = std::make_unique<Alignment>(rows.size(), length);
    alignment->setTaxonNames(names);
    alignment->setMatrix(std::move(rows));
    result = std::move(alignment);
    return true;
}
