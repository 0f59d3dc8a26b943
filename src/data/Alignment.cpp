#include "data/Alignment.h"

#include <charconv>
#include <ostream>
#include <string>
#include <utility>

Alignment::Alignment(std::size_t t, std::size_t s)
    : numberOfTaxa(t), numberOfSites(s), matrix(t, std::vector<char>(s, '?')) {}

Alignment::~Alignment() {}

char Alignment::getNucleotide(std::size_t taxon, std::size_t site) const {
    return matrix[taxon][site];
}

std::size_t Alignment::getNumberOfSites() const { return numberOfSites; }

std::size_t Alignment::getNumberOfTaxa() const { return numberOfTaxa; }

const std::vector<std::string>& Alignment::getTaxonNames() const { return taxonNames; }

std::vector<int> Alignment::getNucleotideStates(char c) const {
    switch (c) {
        case 'A':
            return {1, 0, 0, 0};
        case 'C':
            return {0, 1, 0, 0};
        case 'G':
            return {0, 0, 1, 0};
        case 'T':
            return {0, 0, 0, 1};
        case 'R':
            return {1, 0, 1, 0};
        case 'Y':
            return {0, 1, 0, 1};
        case 'M':
            return {1, 1, 0, 0};
        case 'K':
            return {0, 0, 1, 1};
        case 'S':
            return {0, 1, 1, 0};
        case 'W':
            return {1, 0, 0, 1};
        case 'B':
            return {0, 1, 1, 1};
        case 'D':
            return {1, 0, 1, 1};
        case 'H':
            return {1, 1, 0, 1};
        case 'V':
            return {1, 1, 1, 0};
        case 'N':
        case '?':
        case '-':
            return {1, 1, 1, 1};
        default:
            return {0, 0, 0, 0};
    }
}

namespace {

// Appends value in decimal, right-aligned in a field of the given width (wider when it needs to).
void appendField(std::string& line, std::size_t value, std::size_t width) {
    char digits[24];
    const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    const std::size_t length = static_cast<std::size_t>(end - digits);
    if (length < width) line.append(width - length, ' ');
    line.append(digits, length);
}

}  // namespace

void Alignment::print(std::ostream& o) const {
    // Each line is composed here and handed over with write(), which no formatting state of the
    // stream affects (base, adjustment, fill, width, precision, the digit grouping of an imbued
    // locale) and which changes none of it: the table is always the decimal, right-aligned one,
    // and the caller's settings are as they were.
    std::string line = "Number of sites = ";
    appendField(line, numberOfSites, 0);
    line += '\n';
    line.append(14, ' ');
    for (std::size_t i = 0; i < numberOfTaxa; ++i) {
        appendField(line, i, 3);
        line += ' ';
    }
    line += '\n';
    // Three dashes per taxon under columns four wide: the line is shorter than the others.
    line.append(24 + 3 * numberOfTaxa, '-');
    line += '\n';
    o.write(line.data(), static_cast<std::streamsize>(line.size()));
    for (std::size_t j = 0; j < numberOfSites; ++j) {
        line.clear();
        appendField(line, j + 1, 10);
        line += " -- ";
        for (std::size_t i = 0; i < numberOfTaxa; ++i) {
            line += "  ";
            line += matrix[i][j];
            line += ' ';
        }
        line += '\n';
        o.write(line.data(), static_cast<std::streamsize>(line.size()));
    }
    o.flush();
}

void Alignment::setNucleotide(char c, std::size_t taxon, std::size_t site) {
    matrix[taxon][site] = c;
}

void Alignment::setMatrix(const std::vector<std::vector<char>>& m) {
    if (&m == &matrix) return;
    matrix = m;
}

void Alignment::setMatrix(std::vector<std::vector<char>>&& m) {
    if (&m == &matrix) return;
    matrix = std::move(m);
}

void Alignment::setTaxonNames(const std::vector<std::string>& n) {
    if (&n == &taxonNames) return;
    taxonNames = n;
}
