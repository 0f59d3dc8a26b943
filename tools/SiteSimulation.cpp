/*
 * Builds an alignment of the requested length by drawing blocks from the model and appending their
 * columns to one growing row per taxon. The first block fixes the row count and the names.
 */
#include "SiteSimulation.h"

#include <memory>
#include <string>
#include <vector>

#include "data/Alignment.h"
#include "substitution/PhyloCTMC.h"

Alignment* SiteSimulation::simulate(PhyloCTMC& ctmc, RandomNumberGenerator* rng,
                                    std::size_t sites) {
    std::vector<std::vector<char>> rows;
    std::vector<std::string> names;
    std::size_t done = 0;
    do {
        std::unique_ptr<Alignment> block(ctmc.rv(rng));
        if (rows.empty()) {
            rows.resize(block->getNumberOfTaxa());
            for (std::vector<char>& row : rows) row.reserve(sites);
            names = block->getTaxonNames();
        }
        // Since done never passes sites, the subtraction cannot wrap; 250 sites from blocks of 100
        // take 100, 100 and 50.
        const std::size_t take = std::min(block->getNumberOfSites(), sites - done);
        for (std::size_t t = 0; t < rows.size(); ++t) {
            for (std::size_t s = 0; s < take; ++s) rows[t].push_back(block->getNucleotide(t, s));
        }
        done += take;
    } while (done < sites);
    Alignment* alignment = new Alignment(rows.size(), sites);
    alignment->setTaxonNames(names);
    alignment->setMatrix(std::move(rows));
    return alignment;
}
