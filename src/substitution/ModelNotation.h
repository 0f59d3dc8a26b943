#ifndef QUORVANTA_SUBSTITUTION_MODELNOTATION_H
#define QUORVANTA_SUBSTITUTION_MODELNOTATION_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "substitution/SubstitutionModel.h"

// A substitution and site model as users write it after --model, in IQ-TREE's notation:
//
//   NAME[{values}] [+F | +FQ | +FO | +F{a,c,g,t}] [+I[{p}]] [+G[k][{alpha}]]
//
// the terms after the name in any order, each at most once. NAME (any case) is JC (also JC69),
// F81, K80 (K2P), HKY (HKY85), TN93 (TN, TrN) or GTR. Values in braces fix what would otherwise
// be estimated: HKY{kappa} and K80{kappa}; TN93{kappa_AG,kappa_CT}; GTR{AC,AG,AT,CG,CT}, relative
// to GT = 1. The terms are written in upper case, as IQ-TREE requires: +G is four Gamma
// categories, +Gk is k (2 to 16); +I a class of invariable sites; +F the empirical base
// frequencies of the alignment (BaseFrequencies), +FQ equal ones, +FO estimated ones, +F{...}
// fixed ones. Without a frequency term F81, HKY, TN93 and GTR estimate their frequencies;
// JC and K80 have equal frequencies whatever the term, as in IQ-TREE, which takes K80+F for K80
// (note() then says so, for the caller to show).
//
// parse never ends the process: it gives the notation or a message of one line,
// "--model TEXT: what was expected, what was found".
//
// Invariants: parameters() lists, in this order, the family's exchangeability parameters (kappa;
// kappa_AG, kappa_CT; rate_AC ... rate_GT, rate_GT fixed at 1), freq_A ... freq_T, alpha with +G
// and pinv with +I: the names are the sampler's log columns. A fixed parameter holds its value
// (positive rates, frequencies positive and summing to 1 within 1e-6, alpha > 0, p in [0, 1)),
// an estimated one its starting value (kappa 2, rates 1, frequencies 1/4, alpha 1, p 0.1), and
// the empirical frequencies NaN until setEmpiricalFrequencies fills them.
class ModelNotation {
  public:
    enum class Frequencies { kEqual, kEstimated, kEmpirical, kFixed };
    struct Parameter {
        std::string name;
        bool estimated;
        double value;
    };
    // The notation, or nothing and the message.
    static std::optional<ModelNotation> parse(std::string_view text, std::string& message);

    SubstitutionModel::Family family() const { return family_; }
    Frequencies frequencies() const { return frequencies_; }
    // 1 without +G.
    int gammaCategories() const { return gammaCategories_; }
    bool invariableSites() const { return invariableSites_; }
    const std::vector<Parameter>& parameters() const { return parameters_; }
    // Empty, or one line for the user about a term that was accepted but changes nothing.
    const std::string& note() const { return note_; }
    // The notation written back in full ("HKY{4}+FO+I+G4"), which parse reads to the same model.
    std::string text() const;

    // The frequencies counted in the alignment, for a notation with +F.
    void setEmpiricalFrequencies(const double frequencies[4]);
    // From values in the order of parameters() (the sampler's current ones, or the values of
    // parameters()), the six exchangeabilities and four frequencies of SubstitutionModel.
    void modelInputs(const double* values, double exchangeabilities[6], double frequencies[4]) const;

  private:
    ModelNotation() = default;

    SubstitutionModel::Family family_ = SubstitutionModel::Family::kJC;
    Frequencies frequencies_ = Frequencies::kEqual;
    int gammaCategories_ = 1;
    bool invariableSites_ = false;
    std::vector<Parameter> parameters_;
    std::string note_;
};

#endif
