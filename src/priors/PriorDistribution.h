#ifndef QUORVANTA_PRIORS_PRIORDISTRIBUTION_H
#define QUORVANTA_PRIORS_PRIORDISTRIBUTION_H

#include <cstddef>
#include <string>
#include <vector>

// The prior density of one parameter, or of a block of parameters on the simplex (Dirichlet):
// the full, normalised log density (every constant included, as BEAST 2 computes it), its
// derivative, the support and a canonical text that PriorParser reads back to the same prior.
//
// A value class: copied freely, immutable once made, and no evaluation allocates or touches any
// shared state (the normalising constants are worked out once by the factory), so one object may
// be read from several threads at once.
//
// The one-sided kinds (exponential, lognormal, gamma) take an offset o: the density of x is the
// unshifted density of x - o. Supports: exponential [o, inf), lognormal and gamma (o, inf),
// uniform [lo, hi], normal the real line, beta (0, 1), Dirichlet the open simplex (every
// component > 0; the caller's block keeps the sum at 1, which is not checked). Outside its
// support the log density is minus infinity and the derivative NaN; a NaN value gives NaN.
//
// The factories take the arguments as PriorParser has checked them (positive scales and
// concentrations, lo < hi, all finite) and do not check them again.
class PriorDistribution {
  public:
    enum class Kind { kExponential, kLogNormal, kGamma, kUniform, kNormal, kBeta, kDirichlet };

    static PriorDistribution exponential(double mean, double offset = 0.0);
    static PriorDistribution logNormal(double meanLog, double sdLog, double offset = 0.0);
    static PriorDistribution gamma(double shape, double scale, double offset = 0.0);
    static PriorDistribution uniform(double lower, double upper);
    static PriorDistribution normal(double mean, double sd);
    static PriorDistribution beta(double a, double b);
    static PriorDistribution dirichlet(const std::vector<double>& concentrations);

    Kind kind() const { return kind_; }
    // The arguments in the order of the text, the offset not among them.
    const std::vector<double>& arguments() const { return arguments_; }
    double offset() const { return offset_; }
    // 1, or the number of components of a Dirichlet.
    std::size_t dimension() const;
    // The median of a scalar distribution (offset included; NaN for a Dirichlet).
    double median() const;
    // The support of one value (of each component, for a Dirichlet); either end may be infinite.
    double lowerBound() const;
    double upperBound() const;

    // The log density of a scalar value, and d/dx of it. For a Dirichlet both are NaN.
    double lnDensity(double x) const;
    double dLnDensity(double x) const;
    // The log density of dimension() values, and its partial derivatives d/dx_i of the density's
    // formula (for a Dirichlet (a_i - 1) / x_i, as if the components were free) into gradient.
    double lnDensity(const double* x) const;
    void dLnDensity(const double* x, double* gradient) const;

    // "lognormal(1,1.25)", "exponential(0.5,offset=10)": the name, the arguments in the shortest
    // form that reads back to the same double, and the offset only where it is not 0.
    std::string text() const;

    // The name a text uses for a kind ("lognormal"), its arguments' names ("meanlog", "sdlog";
    // for a Dirichlet "a1", "a2", ...), and one line for --help with the density's formula.
    static const char* name(Kind kind);
    static std::vector<std::string> argumentNames(Kind kind, std::size_t count);
    static const char* densityText(Kind kind);
    static bool takesOffset(Kind kind);
    static const std::vector<Kind>& kinds();

  private:
    PriorDistribution(Kind kind, std::vector<double> arguments, double offset);

    Kind kind_;
    std::vector<double> arguments_;
    double offset_;
    double lnConstant_;  // the log of the normalising constant, worked out once
};

#endif
