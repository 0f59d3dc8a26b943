#!/usr/bin/python3
"""The exact marginal posterior of the birth-death rates on a fixed tree, by quadrature, against
which a quorvanta-mcmc --fix-tree --tree-prior birth-death chain is checked (README.md, the
section on calibrated ages with data).

  bd_rates_quadrature.py TREE.nwk RHO

The density is BEAST's BirthDeathGernhard08Model (unscaled, not conditioned on the root), as in
README.md's section on the birth-death prior on fixed trees:

  ln p = (n - 1) ln(r rho) + n ln(1 - a) + sum over inner nodes of (-r t - 2 ln z(t)) - r T - ln z(T),
  z(t) = rho + (1 - rho - a) exp(-r t),

times r ~ Exponential(mean 1) and a ~ Uniform(0, 1), on the midpoints of a grid of 1,200 values of
r in (0, 12] and 500 of a in (0, 1). Prints each rate's mean, sd and 2.5, 50 and 97.5 %
quantiles (a quantile is the first grid point whose cumulative weight reaches p, so it is
within a grid step: 0.01 in r, 0.002 in a). `bd_rates_quadrature.py check` compares the density
with the first rows of bd_density.tsv.
"""
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from tree_clades import inner_clades_of_text  # noqa: E402


def inner_ages(newick):
    """The ages of the inner nodes of a Newick tree with branch lengths, the root's last."""
    return [age for age, _ in inner_clades_of_text(newick)]


def ln_density(ages, r, a, rho):
    n = len(ages) + 1
    z = lambda t: rho + (1 - rho - a) * math.exp(-r * t)  # noqa: E731
    root = ages[-1]
    return ((n - 1) * math.log(r * rho) + n * math.log(1 - a)
            + sum(-r * t - 2 * math.log(z(t)) for t in ages) - r * root - math.log(z(root)))


def summary(weights):
    xs = sorted(weights)
    total = sum(weights.values())
    mean = sum(x * weights[x] for x in xs) / total
    sd = math.sqrt(sum((x - mean) ** 2 * weights[x] for x in xs) / total)
    quantiles, cumulative = {}, 0.0
    for x in xs:
        cumulative += weights[x] / total
        for p in (0.025, 0.5, 0.975):
            if p not in quantiles and cumulative >= p:
                quantiles[p] = x
    return mean, sd, quantiles


def main():
    if sys.argv[1] == "check":
        here = os.path.dirname(os.path.abspath(__file__))
        for line in list(open(os.path.join(here, "bd_density.tsv")))[1:4]:
            f = line.rstrip("\n").split("\t")
            print(f[4], ln_density(inner_ages(f[5]), float(f[1]), float(f[2]), float(f[3])))
        return
    ages, rho = inner_ages(open(sys.argv[1]).read()), float(sys.argv[2])
    rs = [12 * (i + 0.5) / 1200 for i in range(1200)]
    as_ = [(j + 0.5) / 500 for j in range(500)]
    logs = {(r, a): ln_density(ages, r, a, rho) - r for r in rs for a in as_}
    top = max(logs.values())
    by_r, by_a = dict.fromkeys(rs, 0.0), dict.fromkeys(as_, 0.0)
    for (r, a), v in logs.items():
        w = math.exp(v - top)
        by_r[r] += w
        by_a[a] += w
    for name, weights in (("diversification", by_r), ("turnover", by_a)):
        mean, sd, q = summary(weights)
        print(f"{name}\tmean {mean:.4f}\tsd {sd:.4f}\t2.5 % {q[0.025]:.4f}\t50 % {q[0.5]:.4f}\t97.5 % {q[0.975]:.4f}")


if __name__ == "__main__":
    main()
