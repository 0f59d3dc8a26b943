#include "moves/ReplayableRandom.h"

#include <cmath>

namespace {
uint64_t seedOf(uint32_t w1, uint32_t w2) { return (static_cast<uint64_t>(w1) << 32) | w2; }
}  // namespace

ReplayableRandom::ReplayableRandom(uint32_t w1, uint32_t w2)
    : word1(w1), word2(w2), generator(seedOf(w1, w2)) {}

int ReplayableRandom::index(int n) {
    // uniform01 lies strictly inside (0, 1), so the product lies below n; the guard covers the
    // rounding of the product for large n.
    const int i = static_cast<int>(uniform01() * n);
    return i < n ? i : n - 1;
}

void ReplayableRandom::replay(uint64_t target) {
    generator.setSeed(seedOf(word1, word2));
    count = 0;
    while (count < target) uniform01();
}

double ReplayableRandom::normal() {
    // uniform01 lies strictly inside (0, 1), so the logarithm is finite.
    const double u1 = uniform01();
    const double u2 = uniform01();
    constexpr double kTwoPi = 6.283185307179586476925286766559;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2);
}

double ReplayableRandom::gamma(double shape) {
    // Marsaglia and Tsang (2000): with d = shape - 1/3 and c = 1 / sqrt(9 d), a normal x gives
    // v = (1 + c x)^3, and d v is a Gamma(shape) draw when ln u < x^2 / 2 + d - d v + d ln v.
    // Below 1 the squeeze does not hold: G(a) = G(a + 1) U^(1 / a) (Marsaglia and Tsang's own
    // reduction), one more draw.
    if (shape < 1.0) return gamma(shape + 1.0) * std::pow(uniform01(), 1.0 / shape);
    const double d = shape - 1.0 / 3.0;
    const double c = 1.0 / std::sqrt(9.0 * d);
    for (;;) {
        const double x = normal();
        double v = 1.0 + c * x;
        if (v <= 0.0) continue;
        v = v * v * v;
        const double u = uniform01();
        if (std::log(u) < 0.5 * x * x + d - d * v + d * std::log(v)) return d * v;
    }
}
