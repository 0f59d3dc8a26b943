#ifndef QUORVANTA_SUMMARY_PARAMETERTABLE_H
#define QUORVANTA_SUMMARY_PARAMETERTABLE_H

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "summary/TraceSummary.h"

// The summary of every parameter of one or more parameter logs (the chains of one analysis).
//
// From each chain the first floor(F n) of its n samples are discarded as burn-in. Per parameter
// the table holds:
// - over the kept samples of all chains together: their number, mean, standard deviation,
//   median and 95 % HPD interval (TraceSummary's definitions), the fraction of consecutive
//   samples within a chain that changed, and the ESS as the sum of the chains' Tracer-style ESS
//   (1 for a constant parameter, whatever the number of chains);
// - per chain: the same statistics of that chain's kept samples;
// - with two or more chains: the rank-normalised split R-hat, bulk ESS and tail ESS
//   (ConvergenceDiagnostics) of the last L kept samples of every chain, L the shortest chain's
//   kept count, so that chains of unequal length still give equal ones; NaN with one chain.
// A parameter of two or more chains is flagged when its R-hat exceeds 1.01 or its bulk ESS is
// below 400 (the thresholds of Vehtari et al. 2021), or when they are undefined for a parameter
// that is not constant; a constant parameter (a fixed clock rate) is never flagged, nor one whose
// kept samples hold NaN or infinite values (its statistics are NaN, and notes() says why).
//
// A prior run (the same analysis sampled without the data, quorvanta-mcmc --sample-prior) may be
// attached for comparison: its own table, made with the same burn-in fraction of each of its
// logs, whose rows are matched to these by name. A row is compared with the prior run's row of
// its name unless it is the likelihood or the posterior (without the data the likelihood is 0
// and the posterior is the prior, so neither means in the prior run what it means here) or
// either row is not drawn (constant, or not finite after the burn-in). The prior run's
// parameters that these chains lack are listed (priorOnlyRows), never an error.
//
// Invariants: every chain has the same parameters (matched by name; rows in the first chain's
// column order); rows()[p].chains has one entry per chain, in the order given; rows()[p].prior
// is -1 or a row of prior() of the same name.
class ParameterTable {
  public:
    struct Chain {
        std::string fileName;
        std::vector<long long> states;
        std::vector<TraceSummary::Trace> traces;
        std::size_t discarded = 0;  // set by make
    };

    struct Row {
        std::string name;
        TraceSummary::Statistics pooled;
        std::vector<TraceSummary::Statistics> chains;
        std::vector<std::size_t> columns;  // the parameter's trace in each chain
        double rhat = 0.0, bulkEss = 0.0, tailEss = 0.0;
        bool rhatFlag = false, essFlag = false, undefinedFlag = false;
        long prior = -1;  // the compared row of the prior run, -1 where none
        bool flagged() const { return rhatFlag || essFlag || undefinedFlag; }
    };

    static constexpr double kRhatLimit = 1.01;
    static constexpr double kBulkEssLimit = 400.0;

    // Summarises the chains. Returns false and sets message (one line, "Error: " first) when
    // their parameters differ.
    static bool make(std::vector<Chain> chains, double burnin, ParameterTable& table,
                     std::string& message);

    const std::vector<Chain>& chains() const { return chainList; }
    const std::vector<Row>& rows() const { return rowList; }
    // The whole trace (burn-in included) of row r in chain c.
    const std::vector<double>& values(std::size_t r, std::size_t c) const {
        return chainList[c].traces[rowList[r].columns[c]].values;
    }
    bool severalChains() const { return chainList.size() > 1; }
    // Attaches the table of a prior run (made by make with the same burn-in) and matches its rows
    // to these by name.
    void attachPrior(ParameterTable prior);
    // The prior run's table, null where none is attached.
    const ParameterTable* prior() const { return priorTable.get(); }
    // The prior run's rows whose parameters these chains do not have, in its column order.
    const std::vector<std::size_t>& priorOnlyRows() const { return priorOnly; }
    // Whether a column of a prior run can stand beside the same column of a run with the data.
    static bool comparable(const std::string& name);

    // The number of kept samples per chain that R-hat and the bulk and tail ESS use.
    std::size_t diagnosticLength() const { return diagnosticSamples; }

    // The aligned text table's header and cells (numbers with six significant digits); the
    // text output and the report show exactly these. With a prior run attached, the columns
    // "prior mean" and "prior 95% HPD" follow "changed" ("-" where a row is not compared).
    std::vector<std::string> textHeader() const;
    std::vector<std::vector<std::string>> textCells() const;
    // The per-chain table (parameter, chain, samples, mean, sd, Tracer-style ESS), likewise.
    static std::vector<std::string> perChainHeader();
    std::vector<std::vector<std::string>> perChainCells() const;
    // What each row's flag says, empty where it has none.
    static std::string flagText(const Row& row);
    // The closing line about the flags (several chains) or about what one chain cannot show.
    std::string verdict() const;
    // One line per parameter whose kept samples hold NaN or infinite values: how many, and that
    // its statistics are NA (its row is never flagged); with a prior run, which of its columns
    // are not compared and which only it has.
    std::vector<std::string> notes() const;
    // One line per chain: its file, samples, states and burn-in; then the prior run's chains
    // likewise, each line starting "prior run: ".
    std::vector<std::string> describeChains() const;

    // The chains' descriptions, the table, the per-chain table (several chains), the verdict.
    void printText(std::ostream& out) const;
    // The tables as tab-separated text, one header line each, numbers in full precision
    // (shortest round-trip form), empty cells for what is undefined; with a prior run the
    // parameter table ends in prior_mean, prior_hpd_low and prior_hpd_high (empty where a row is
    // not compared); the per-chain table (several chains) follows after a blank line.
    void printTsv(std::ostream& out) const;

    // Six significant digits, and the shortest form that reads back to the same double; both
    // independent of the locale.
    static std::string shortNumber(double v);
    static std::string fullNumber(double v);

  private:
    std::vector<Chain> chainList;
    std::vector<Row> rowList;
    std::size_t diagnosticSamples = 0;
    std::shared_ptr<const ParameterTable> priorTable;
    std::vector<std::size_t> priorOnly;
};

#endif
