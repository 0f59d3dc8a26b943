#include "summary/Autocovariance.h"

#include <cmath>
#include <complex>
#include <cstddef>

namespace {

using Complex = std::complex<double>;

// In-place iterative radix-2 transform of a power-of-two length; inverse without the 1/n.
void transform(std::vector<Complex>& a, bool inverse) {
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    // Every twiddle factor comes straight from cos and sin of its own angle rather than from a
    // running product, so rounding does not accumulate along a stage.
    std::vector<Complex> roots(n / 2);
    const double sign = inverse ? 1.0 : -1.0;
    for (std::size_t k = 0; k < n / 2; ++k) {
        const double angle = 2.0 * M_PI * double(k) / double(n);
        roots[k] = Complex(std::cos(angle), sign * std::sin(angle));
    }
    for (std::size_t length = 2; length <= n; length <<= 1) {
        const std::size_t half = length / 2, stride = n / length;
        for (std::size_t start = 0; start < n; start += length) {
            for (std::size_t k = 0; k < half; ++k) {
                const Complex u = a[start + k];
                const Complex v = a[start + k + half] * roots[k * stride];
                a[start + k] = u + v;
                a[start + k + half] = u - v;
            }
        }
    }
}

}  // namespace

std::vector<double> Autocovariance::sums(const std::vector<double>& x) {
    const std::size_t n = x.size();
    std::vector<double> result(n, 0.0);
    if (n == 0) return result;
    bool constant = true;
    for (double v : x) constant = constant && v == x[0];
    if (constant) return result;
    double mean = 0.0;
    for (double v : x) mean += v;
    mean /= double(n);
    std::size_t size = 1;
    while (size < 2 * n) size <<= 1;
    std::vector<Complex> a(size, Complex(0.0, 0.0));
    for (std::size_t i = 0; i < n; ++i) a[i] = Complex(x[i] - mean, 0.0);
    transform(a, false);
    for (Complex& c : a) c = Complex(std::norm(c), 0.0);
    transform(a, true);
    for (std::size_t k = 0; k < n; ++k) result[k] = a[k].real() / double(size);
    return result;
}
