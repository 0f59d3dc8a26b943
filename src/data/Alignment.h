#ifndef QUORVANTA_DATA_ALIGNMENT_H
#define QUORVANTA_DATA_ALIGNMENT_H

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

// A nucleotide alignment: a fixed number of taxa (rows) and sites (columns), one name per taxon.
//
// The two counts are set by the constructor and never change; setMatrix and setTaxonNames
// replace the contents without touching them. Users rely on the invariant that the filler keeps
// (the class does not check it): one name per taxon and every row at least as long as the
// number of sites. A taxon is known only by its 0-based row; names are never looked up.
// Characters are stored as given; their meaning comes from getNucleotideStates alone.
class Alignment {
  public:
    // t rows of s characters "?", and no names.
    Alignment(std::size_t t, std::size_t s);
    Alignment(const Alignment&) = default;
    Alignment(Alignment&&) = default;
    Alignment& operator=(const Alignment&) = default;
    Alignment& operator=(Alignment&&) = default;
    ~Alignment();

    char getNucleotide(std::size_t taxon, std::size_t site) const;
    std::size_t getNumberOfSites() const;
    std::size_t getNumberOfTaxa() const;
    const std::vector<std::string>& getTaxonNames() const;
    // Four 0/1 indicators in the state order A, C, G, T: which states the character admits.
    // Upper-case IUPAC codes without U; "N", "?" and "-" admit all four; any other character
    // (lower case included) admits none.
    std::vector<int> getNucleotideStates(char c) const;
    // Writes the alignment transposed, one line per site and one column per taxon, then flushes.
    // The numbers are decimal and the columns right-aligned whatever the stream's flags, fill,
    // width or locale; none of the stream's formatting state is changed.
    void print(std::ostream& o) const;

    void setNucleotide(char c, std::size_t taxon, std::size_t site);
    void setMatrix(const std::vector<std::vector<char>>& m);
    // The same, taking over the rows instead of copying them.
    void setMatrix(std::vector<std::vector<char>>&& m);
    void setTaxonNames(const std::vector<std::string>& n);

  private:
    std::size_t numberOfTaxa;
    std::size_t numberOfSites;
    std::vector<std::string> taxonNames;
    std::vector<std::vector<char>> matrix;
};

#endif
