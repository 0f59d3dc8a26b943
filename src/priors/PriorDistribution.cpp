/*
 * Evaluates seven kinds of prior by splitting each log density into a part fixed by the arguments
 * and a part that varies with x. A static factory passes its arguments to the private constructor,
 * which stores the fixed part in lnConstant_; the density methods then add the varying part.
 * Derivatives call the density first, so both agree on where the support ends. The array overloads
 * hand scalar kinds to the scalar overloads and do the Dirichlet themselves. The switches over
 * Kind, the names and the formula texts describe the same seven cases and must change together.
 */
#include "priors/PriorDistribution.h"

#include <boost/math/policies/policy.hpp>
#include <boost/math/special_functions/beta.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kLnSqrt2Pi = 0.91893853320467274178;  // ln sqrt(2 pi)

// Boost.Math reports through return values here, never by an exception; the arguments are
// positive and finite, so none of these errors can arise anyway.
using NoThrow = boost::math::policies::policy<
    boost::math::policies::domain_error<boost::math::policies::ignore_error>,
    boost::math::policies::pole_error<boost::math::policies::ignore_error>,
    boost::math::policies::overflow_error<boost::math::policies::ignore_error>,
    boost::math::policies::evaluation_error<boost::math::policies::ignore_error>,
    boost::math::policies::promote_double<false>>;

// boost::math::lgamma, unlike std::lgamma, writes no global sign, so priors may be made on
// several threads.
double lnGamma(double x) { return boost::math::lgamma(x, NoThrow()); }

// The shortest form of a double needs at most 24 characters, as in -2.2250738585072014e-308, so 32
// suffice and the error code is not looked at. std::to_chars writes no terminating zero, hence the
// append of a pointer range.
void appendNumber(std::string& out, double value) {
    char buffer[32];
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

}  // namespace

// The parameter is moved from before the body runs, so the body reads the arguments through
// arguments_. The offset has no part in the constant, because shifting a density leaves its area
// unchanged.
PriorDistribution::PriorDistribution(Kind kind, std::vector<double> arguments, double offset)
    : kind_(kind), arguments_(std::move(arguments)), offset_(offset), lnConstant_(0.0) {
    const std::vector<double>& a = arguments_;
    switch (kind_) {
        case Kind::kExponential:
            lnConstant_ = -std::log(a[0]);
            break;
        case Kind::kLogNormal:
        case Kind::kNormal:
            // Both kinds keep their standard deviation in a[1]. The lognormal's further factor 1/y
            // depends on the value, so lnDensity subtracts ln y itself.
            lnConstant_ = -std::log(a[1]) - kLnSqrt2Pi;
            break;
        case Kind::kGamma:
            // For gamma(2,0.5) this is -0 - 2 ln 0.5 = 1.386, the log of the factor 4 in 4 y
            // exp(-2y).
            lnConstant_ = -lnGamma(a[0]) - a[0] * std::log(a[1]);
            break;
        case Kind::kUniform:
            // Needs lower < upper: equal bounds would take the log of 0. uniform(2,6) gives -ln 4
            // = -1.386.
            lnConstant_ = -std::log(a[1] - a[0]);
            break;
        case Kind::kBeta:
            lnConstant_ = lnGamma(a[0] + a[1]) - lnGamma(a[0]) - lnGamma(a[1]);
            break;
        case Kind::kDirichlet: {
            double sum = 0.0;
            double lnDenominator = 0.0;
            for (double ai : a) {
                sum += ai;
                lnDenominator += lnGamma(ai);
            }
            // dirichlet(1,1,1,1) gives lnGamma(4) - 0 = ln 6 = 1.792, the flat density over the
            // simplex.
            lnConstant_ = lnGamma(sum) - lnDenominator;
            break;
        }
    }
}

PriorDistribution PriorDistribution::exponential(double mean, double offset) {
    return PriorDistribution(Kind::kExponential, {mean}, offset);
}
PriorDistribution PriorDistribution::logNormal(double meanLog, double sdLog, double offset) {
    return PriorDistribution(Kind::kLogNormal, {meanLog, sdLog}, offset);
}
PriorDistribution PriorDistribution::gamma(double shape, double scale, double offset) {
    return PriorDistribution(Kind::kGamma, {shape, scale}, offset);
}
PriorDistribution PriorDistribution::uniform(double lower, double upper) {
    return PriorDistribution(Kind::kUniform, {lower, upper}, 0.0);
}
PriorDistribution PriorDistribution::normal(double mean, double sd) {
    return PriorDistribution(Kind::kNormal, {mean, sd}, 0.0);
}
PriorDistribution PriorDistribution::beta(double a, double b) {
    return PriorDistribution(Kind::kBeta, {a, b}, 0.0);
}
PriorDistribution PriorDistribution::dirichlet(const std::vector<double>& concentrations) {
    return PriorDistribution(Kind::kDirichlet, concentrations, 0.0);
}

// This is also how many values the array form of lnDensity may read and how many entries the array
// form of dLnDensity writes.
std::size_t PriorDistribution::dimension() const {
    return kind_ == Kind::kDirichlet ? arguments_.size() : 1;
}

double PriorDistribution::median() const {
    const double o = offset_;
    switch (kind_) {
        case Kind::kExponential:
            // Solves 1 - exp(-y / mean) = 0.5 for y and shifts back: mean 0.5 with offset 10 gives
            // 10 + 0.347 = 10.347.
            return o + arguments_[0] * std::log(2.0);
        case Kind::kLogNormal:
            // The logarithm keeps order, so the median of ln y, which is meanlog, maps straight to
            // exp(meanlog); sdlog plays no part.
            return o + std::exp(arguments_[0]);
        case Kind::kGamma:
            // The inverse is that of a gamma with scale 1, so its result is multiplied by the
            // scale before the offset is added.
            return o + boost::math::gamma_p_inv(arguments_[0], 0.5, NoThrow()) * arguments_[1];
        case Kind::kUniform:
            return arguments_[0] + 0.5 * (arguments_[1] - arguments_[0]);
        case Kind::kNormal:
            return arguments_[0];
        case Kind::kBeta:
            return boost::math::ibeta_inv(arguments_[0], arguments_[1], 0.5, NoThrow());
        case Kind::kDirichlet:
            return kNaN;
    }
    return kNaN;
}

// Gives the end of the support but not whether it belongs to it: at the offset an exponential has
// a finite log density, while a lognormal or gamma has minus infinity.
double PriorDistribution::lowerBound() const {
    switch (kind_) {
        case Kind::kExponential:
        case Kind::kLogNormal:
        case Kind::kGamma:
            return offset_;
        case Kind::kUniform:
            return arguments_[0];
        case Kind::kNormal:
            return -kInf;
        case Kind::kBeta:
        case Kind::kDirichlet:
            return 0.0;
    }
    return kNaN;
}

double PriorDistribution::upperBound() const {
    switch (kind_) {
        case Kind::kUniform:
            return arguments_[1];
        case Kind::kBeta:
        case Kind::kDirichlet:
            return 1.0;
        // A kind without a case of its own gets infinity here, whereas lowerBound would return NaN
        // for it.
        default:
            return kInf;
    }
}

double PriorDistribution::lnDensity(double x) const {
    // NaN has to be caught first: the range tests below are negated comparisons, which are true
    // for NaN and would report it as merely outside the support.
    if (std::isnan(x)) return kNaN;
    const std::vector<double>& a = arguments_;
    const double y = x - offset_;
    switch (kind_) {
        case Kind::kExponential:
            if (!(y >= 0.0)) return -kInf;
            return lnConstant_ - y / a[0];
        case Kind::kLogNormal: {
            if (!(y > 0.0)) return -kInf;
            const double lnY = std::log(y);
            const double z = (lnY - a[0]) / a[1];
            // The term -lnY comes from the change of variable from ln y to y. lognormal(0,1) at x
            // = 1 has lnY = 0 and z = 0, leaving -0.919.
            return lnConstant_ - lnY - 0.5 * z * z;
        }
        case Kind::kGamma:
            // An infinite y is turned away because, with a shape of 1 or more, the formula would
            // give NaN, from 0 times infinity or infinity minus infinity.
            if (!(y > 0.0) || y == kInf) return -kInf;
            return lnConstant_ + (a[0] - 1.0) * std::log(y) - y / a[1];
        case Kind::kUniform:
            if (!(x >= a[0] && x <= a[1])) return -kInf;
            return lnConstant_;
        case Kind::kNormal: {
            if (std::isinf(x)) return -kInf;
            const double z = (x - a[0]) / a[1];
            return lnConstant_ - 0.5 * z * z;
        }
        case Kind::kBeta:
            // Both ends are excluded even where a or b is 1; there the formula would multiply 0 by
            // an infinite logarithm and yield NaN.
            if (!(x > 0.0 && x < 1.0)) return -kInf;
            // log1p keeps tiny values of x that 1 - x would round away: at x = 1e-17 it returns
            // -1e-17, not 0.
            return lnConstant_ + (a[0] - 1.0) * std::log(x) + (a[1] - 1.0) * std::log1p(-x);
        case Kind::kDirichlet:
            return kNaN;
    }
    return kNaN;
}

// Evaluates the density only to learn whether x lies in the support, which also keeps the
// divisions by y, x and 1 - x below away from zero.
double PriorDistribution::dLnDensity(double x) const {
    const double lnP = lnDensity(x);
    if (std::isnan(lnP) || lnP == -kInf) return kNaN;
    const std::vector<double>& a = arguments_;
    const double y = x - offset_;
    switch (kind_) {
        case Kind::kExponential:
            return -1.0 / a[0];
        case Kind::kLogNormal: {
            const double s2 = a[1] * a[1];
            // The derivative of -ln y - (ln y - meanlog)^2 / (2 s2). It vanishes at ln y = meanlog
            // - s2, the mode.
            return -(1.0 + (std::log(y) - a[0]) / s2) / y;
        }
        case Kind::kGamma:
            // Zero at y = (shape - 1) scale, so gamma(2,0.5) peaks 0.5 above its offset.
            return (a[0] - 1.0) / y - 1.0 / a[1];
        case Kind::kUniform:
            return 0.0;
        case Kind::kNormal:
            return -(x - a[0]) / (a[1] * a[1]);
        case Kind::kBeta:
            return (a[0] - 1.0) / x - (a[1] - 1.0) / (1.0 - x);
        case Kind::kDirichlet:
            return kNaN;
    }
    return kNaN;
}

// A scalar kind reads x[0] alone. For a Dirichlet the first unusable component decides the result:
// a NaN after a component outside (0, 1) is not reached, and minus infinity is returned.
double PriorDistribution::lnDensity(const double* x) const {
    if (kind_ != Kind::kDirichlet) return lnDensity(x[0]);
    double sum = lnConstant_;
    for (std::size_t i = 0; i < arguments_.size(); ++i) {
        if (std::isnan(x[i])) return kNaN;
        if (!(x[i] > 0.0 && x[i] < 1.0)) return -kInf;
        // A concentration of 1 adds nothing. For dirichlet(2,2) at (0.5, 0.5) the sum is ln 6 + 2
        // ln 0.5 = 0.405.
        sum += (arguments_[i] - 1.0) * std::log(x[i]);
    }
    return sum;
}

void PriorDistribution::dLnDensity(const double* x, double* gradient) const {
    if (kind_ != Kind::kDirichlet) {
        gradient[0] = dLnDensity(x[0]);
        return;
    }
    const double lnP = lnDensity(x);
    // The test covers the whole block, so one bad component makes every entry of the gradient NaN,
    // not just its own.
    const bool inside = !std::isnan(lnP) && lnP != -kInf;
    for (std::size_t i = 0; i < arguments_.size(); ++i)
        gradient[i] = inside ? (arguments_[i] - 1.0) / x[i] : kNaN;
}

std::string PriorDistribution::text() const {
    std::string out = name(kind_);
    out += '(';
    for (std::size_t i = 0; i < arguments_.size(); ++i) {
        if (i > 0) out += ',';
        appendNumber(out, arguments_[i]);
    }
    // A kind that takes no offset holds 0 here, so its text never carries the offset argument,
    // which PriorParser would refuse.
    if (offset_ != 0.0) {
        out += ",offset=";
        appendNumber(out, offset_);
    }
    out += ')';
    return out;
}

// The names must stay in lower case, since PriorParser lowers what the user typed before comparing
// it with them.
const char* PriorDistribution::name(Kind kind) {
    switch (kind) {
        case Kind::kExponential:
            return "exponential";
        case Kind::kLogNormal:
            return "lognormal";
        case Kind::kGamma:
            return "gamma";
        case Kind::kUniform:
            return "uniform";
        case Kind::kNormal:
            return "normal";
        case Kind::kBeta:
            return "beta";
        case Kind::kDirichlet:
            return "dirichlet";
    }
    return "";
}

// The order of the names is that of arguments_. The count matters for a Dirichlet only; for the
// other kinds the length of the result is the number of arguments required, and PriorParser relies
// on that.
std::vector<std::string> PriorDistribution::argumentNames(Kind kind, std::size_t count) {
    switch (kind) {
        case Kind::kExponential:
            return {"mean"};
        case Kind::kLogNormal:
            return {"meanlog", "sdlog"};
        case Kind::kGamma:
            return {"shape", "scale"};
        case Kind::kUniform:
            return {"lo", "hi"};
        case Kind::kNormal:
            return {"mean", "sd"};
        case Kind::kBeta:
            return {"a", "b"};
        case Kind::kDirichlet:
            break;
    }
    std::vector<std::string> names;
    for (std::size_t i = 1; i <= count; ++i) names.push_back("a" + std::to_string(i));
    return names;
}

// The formulas state what lnDensity computes, constant included, so a change of parameterisation
// there has to be made here as well.
const char* PriorDistribution::densityText(Kind kind) {
    switch (kind) {
        case Kind::kExponential:
            return "exponential(mean[,offset=o]): density exp(-(x - o)/mean) / mean for x >= o";
        case Kind::kLogNormal:
            return "lognormal(meanlog,sdlog[,offset=o]): density exp(-(ln(x - o) - meanlog)^2/(2 "
                   "sdlog^2)) / ((x - o) sdlog sqrt(2 pi)) for x > o";
        case Kind::kGamma:
            return "gamma(shape,scale[,offset=o]): density (x - o)^(shape-1) exp(-(x - o)/scale) / "
                   "(Gamma(shape) scale^shape) for x > o";
        case Kind::kUniform:
            return "uniform(lo,hi): density 1/(hi - lo) for lo <= x <= hi";
        case Kind::kNormal:
            return "normal(mean,sd): density exp(-(x - mean)^2/(2 sd^2)) / (sd sqrt(2 pi))";
        case Kind::kBeta:
            return "beta(a,b): density x^(a-1) (1 - x)^(b-1) Gamma(a + b) / (Gamma(a) Gamma(b)) for "
                   "0 < x < 1";
        case Kind::kDirichlet:
            return "dirichlet(a1,...,an): density Gamma(a1 + ... + an) / (Gamma(a1) ... Gamma(an)) "
                   "x1^(a1-1) ... xn^(an-1) on the simplex x1 + ... + xn = 1";
    }
    return "";
}

// The kinds named here are the ones whose factories have an offset parameter; PriorParser asks
// before it accepts an offset.
bool PriorDistribution::takesOffset(Kind kind) {
    return kind == Kind::kExponential || kind == Kind::kLogNormal || kind == Kind::kGamma;
}

// PriorParser finds distributions by walking this list, so a kind left out of it cannot be typed.
// The static vector lives until the program ends, which lets callers keep pointers to its
// elements.
const std::vector<PriorDistribution::Kind>& PriorDistribution::kinds() {
    static const std::vector<Kind> all = {Kind::kExponential, Kind::kLogNormal, Kind::kGamma,
                                          Kind::kUniform,     Kind::kNormal,    Kind::kBeta,
                                          Kind::kDirichlet};
    return all;
}
