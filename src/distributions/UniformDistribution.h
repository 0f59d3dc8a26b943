#ifndef QUORVANTA_DISTRIBUTIONS_UNIFORMDISTRIBUTION_H
#define QUORVANTA_DISTRIBUTIONS_UNIFORMDISTRIBUTION_H

class RandomNumberGenerator;

// The uniform density between a lower and an upper bound, both inclusive.
//
// The bounds and the attached value are read through non-owning pointers at every call, so a
// change made by their owner is seen at the next evaluation. A value outside the bounds has the
// log density NaN (never minus infinity); so has no value attached at all.
class UniformDistribution {
  public:
    UniformDistribution(const double* lowerBound, const double* upperBound);
    virtual ~UniformDistribution();

    void setValue(const double* v);
    double lnProbability() const;
    // A new draw, owned by the caller: (upper - lower) * u + lower.
    double* rv(RandomNumberGenerator* rng);

  private:
    const double* lower;
    const double* upper;
    const double* value;
};

#endif
