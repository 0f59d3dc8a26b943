#ifndef QUORVANTA_PRIORS_PRIORPARSER_H
#define QUORVANTA_PRIORS_PRIORPARSER_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "priors/PriorDistribution.h"

// The prior grammar, as users type it after --prior on the command line:
//
//   NAME=DISTRIBUTION(ARGUMENT,...)      kappa=lognormal(1,1.25)   freqs=dirichlet(1,1,1,1)
//                                        root_age=gamma(2,0.5,offset=10)
//
// NAME is one of the caller's targets (letters, digits and '_'), DISTRIBUTION one of
// PriorDistribution's names (any case), each ARGUMENT a number in the C locale as std::from_chars
// reads it ("1", "-0.5", "2e-3"; no "+", no hexadecimal, whatever the process's locale) and,
// for exponential, lognormal and gamma, at most one "offset=NUMBER" among them. White space may
// stand around every token. Every argument is checked: finite, scales and concentrations > 0,
// lo < hi; a Dirichlet has as many arguments as its target has components, and a scalar target
// takes no Dirichlet.
//
// parse never ends the process: it hands back the parameter's name and its prior, or a message
// of one line, "--prior TEXT: what was expected, what was found" (control bytes in TEXT written
// as \xHH), for the caller to print.
class PriorParser {
  public:
    // A parameter a prior may be given to: a scalar (dimension 1) or a block of dimension
    // values on the simplex, such as the base frequencies.
    struct Target {
        std::string name;
        std::size_t dimension;
    };
    struct Assignment {
        std::string name;
        PriorDistribution distribution;
    };
    struct Result {
        std::optional<Assignment> assignment;  // empty exactly when message is not
        std::string message;
    };

    static Result parse(std::string_view text, const std::vector<Target>& targets);
};

#endif
