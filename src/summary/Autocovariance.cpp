#include "summary/Autocovariance.h"

#include <cmath>
#include <cstddef>
#include <map>
#include <memory>

namespace {

// The twiddle factors of every stage of a transform of length n, stage after stage (lengths 2,
// 4, ..., n; half a length each), so that a stage reads its factors contiguously. Every factor
// comes straight from cos and sin of its own angle rather than from a running product, so
// rounding does not accumulate along a stage.
struct Twiddles {
    std::vector<double> cosines, sines;
    explicit Twiddles(std::size_t n) {
        std::vector<double> c(n / 2), s(n / 2);
        for (std::size_t k = 0; k < n / 2; ++k) {
            const double angle = 2.0 * M_PI * double(k) / double(n);
            c[k] = std::cos(angle);
            s[k] = std::sin(angle);
        }
        for (std::size_t length = 2; length <= n; length <<= 1) {
            const std::size_t stride = n / length;
            for (std::size_t k = 0; k < length / 2; ++k) {
                cosines.push_back(c[k * stride]);
                sines.push_back(s[k * stride]);
            }
        }
    }
};

// In-place iterative radix-2 transform of a power-of-two length, on separate real and imaginary
// arrays; the inverse is taken without its factor 1 / n. The complex products are written out,
// since std::complex's operator* checks for infinities and NaNs on every call, and the inner
// loop runs over contiguous data and factors, which the compiler vectorises.
void transform(std::vector<double>& re, std::vector<double>& im, const Twiddles& w, bool inverse) {
    const std::size_t n = re.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    const double sign = inverse ? 1.0 : -1.0;
    double* const r = re.data();
    double* const m = im.data();
    std::size_t offset = 0;
    for (std::size_t length = 2; length <= n; length <<= 1) {
        const std::size_t half = length / 2;
        const double* const wc = w.cosines.data() + offset;
        const double* const ws = w.sines.data() + offset;
        for (std::size_t start = 0; start < n; start += length) {
            double* const ar = r + start;
            double* const ai = m + start;
            double* const br = r + start + half;
            double* const bi = m + start + half;
            for (std::size_t k = 0; k < half; ++k) {
                const double wr = wc[k], wi = sign * ws[k];
                const double vr = br[k] * wr - bi[k] * wi;
                const double vi = br[k] * wi + bi[k] * wr;
                br[k] = ar[k] - vr;
                bi[k] = ai[k] - vi;
                ar[k] += vr;
                ai[k] += vi;
            }
        }
        offset += half;
    }
}

}  // namespace

namespace {

const Twiddles& twiddlesOf(std::size_t size) {
    // The factors are kept per length (a power of two, so few lengths ever occur): a table's
    // chains and half-chains come in two lengths.
    thread_local std::map<std::size_t, std::unique_ptr<Twiddles>> cache;
    std::unique_ptr<Twiddles>& cached = cache[size];
    if (!cached) cached = std::make_unique<Twiddles>(size);
    return *cached;
}

bool isConstant(const std::vector<double>& x) {
    for (double v : x) {
        if (v != x[0]) return false;
    }
    return true;
}

double meanOf(const std::vector<double>& x) {
    double mean = 0.0;
    for (double v : x) mean += v;
    return mean / double(x.size());
}

std::size_t paddedLength(std::size_t n) {
    std::size_t size = 1;
    while (size < 2 * n) size <<= 1;
    return size;
}

}  // namespace

void Autocovariance::sums(const std::vector<double>& x, const std::vector<double>& y,
                          std::vector<double>& xSums, std::vector<double>& ySums) {
    const std::size_t n = x.size();
    if (n == 0 || isConstant(x) || isConstant(y)) {
        xSums = sums(x);
        ySums = sums(y);
        return;
    }
    const double mx = meanOf(x), my = meanOf(y);
    const std::size_t size = paddedLength(n);
    const Twiddles& twiddles = twiddlesOf(size);
    std::vector<double> re(size, 0.0), im(size, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        re[i] = x[i] - mx;
        im[i] = y[i] - my;
    }
    transform(re, im, twiddles, false);
    // With Z the transform of x + i y, X_k = (Z_k + conj Z_-k) / 2 and Y_k = (Z_k - conj Z_-k)
    // / 2i. |X_k|^2 and |Y_k|^2 are real and even, so the inverse transform of |X|^2 + i |Y|^2
    // has x's sums as its real part and y's as its imaginary part.
    std::vector<double> pr(size), pi(size);
    for (std::size_t k = 0; k < size; ++k) {
        const std::size_t m = (size - k) & (size - 1);
        const double sr = re[k] + re[m], si = im[k] - im[m];
        const double dr = re[k] - re[m], di = im[k] + im[m];
        pr[k] = 0.25 * (sr * sr + si * si);
        pi[k] = 0.25 * (dr * dr + di * di);
    }
    transform(pr, pi, twiddles, true);
    xSums.assign(n, 0.0);
    ySums.assign(n, 0.0);
    for (std::size_t k = 0; k < n; ++k) {
        xSums[k] = pr[k] / double(size);
        ySums[k] = pi[k] / double(size);
    }
}

std::vector<double> Autocovariance::sums(const std::vector<double>& x) {
    const std::size_t n = x.size();
    std::vector<double> result(n, 0.0);
    if (n == 0) return result;
    if (isConstant(x)) return result;
    const double mean = meanOf(x);
    const std::size_t size = paddedLength(n);
    const Twiddles& twiddles = twiddlesOf(size);
    std::vector<double> re(size, 0.0), im(size, 0.0);
    for (std::size_t i = 0; i < n; ++i) re[i] = x[i] - mean;
    transform(re, im, twiddles, false);
    for (std::size_t k = 0; k < size; ++k) {
        re[k] = re[k] * re[k] + im[k] * im[k];
        im[k] = 0.0;
    }
    transform(re, im, twiddles, true);
    for (std::size_t k = 0; k < n; ++k) result[k] = re[k] / double(size);
    return result;
}
