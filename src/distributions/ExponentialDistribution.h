#ifndef QUORVANTA_DISTRIBUTIONS_EXPONENTIALDISTRIBUTION_H
#define QUORVANTA_DISTRIBUTIONS_EXPONENTIALDISTRIBUTION_H

class RandomNumberGenerator;

// The exponential density with rate lambda (mean 1 / lambda): ln lambda - x * lambda for x >= 0.
//
// The rate and the attached value are read through non-owning pointers at every call. A negative
// value has the log density NaN, as has no value attached; the rate enters the formula untested.
class ExponentialDistribution {
  public:
    explicit ExponentialDistribution(const double* r);
    virtual ~ExponentialDistribution();

    void setValue(const double* v);
    double lnProbability() const;
    // A new draw by inversion, owned by the caller: ln(u) * (-1 / lambda).
    double* rv(RandomNumberGenerator* rng);

  private:
    const double* rate;
    const double* value;
};

#endif
