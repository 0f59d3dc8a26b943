#include "data/Alignment.h"

#include <iomanip>
#include <ostream>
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

void Alignment::print(std::ostream& o) const {
    o << "Number of sites = " << numberOfSites << '\n';
    o << std::string(14, ' ');
    for (std::size_t i = 0; i < numberOfTaxa; ++i) o << std::setw(3) << i << ' ';
    o << '\n';
    // Three dashes per taxon under columns four wide: the line is shorter than the others.
    o << std::string(24 + 3 * numberOfTaxa, '-') << '\n';
    for (std::size_t j = 0; j < numberOfSites; ++j) {
        o << std::setw(10) << (j + 1) << " -- ";
        for (std::size_t i = 0; i < numberOfTaxa; ++i) o << std::setw(3) << matrix[i][j] << ' ';
        o << '\n';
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
