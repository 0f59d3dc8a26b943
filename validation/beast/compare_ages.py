#!/usr/bin/python3
"""Compares the marginal prior of node ages (and rates) sampled by quorvanta-mcmc --sample-prior
and by BEAST 2 under the same calibrations, constraint and tree prior.

  compare_ages.py QUORVANTA.log BEAST.log yule|birth-death

Drops the first 10 % of both logs. Per quantity (the root's age, the ages of the clades outer,
inner and other, the tree prior's rates) it gives the mean, the standard deviation and the
2.5, 50 and 97.5 % quantiles of each run with their Monte Carlo standard errors, and the
difference in units of the root of the two squared errors. Errors:

- mean: sd / sqrt(ESS), ESS Tracer's (as compare.py's) of the trace;
- sd s: the delta method on the mean of the squared deviations, sqrt(var(d^2) / ESS(d^2)) / (2 s)
  with d = x - mean, which stays honest for skewed ages where s / sqrt(2 ESS) would be too small;
- quantile q_p: ESS-scaled binomial. The share of samples at or below q_p has error
  e = sqrt(p (1 - p) / ESS(I)), I the indicator trace x <= q_p; that is carried to the age
  scale by the run's own empirical quantile function, (q_{p+e} - q_{p-e}) / 2.

Prints a Markdown table (both runs' estimates with errors, the ESS and the number of samples of
each quantity, the difference in errors) and the largest difference; exits 1 when a difference
reaches 4 errors, or when an age's ESS is at or below 2,000 or at or above half its samples.
"""
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import ess, read_log  # noqa: E402


QUANTITIES = {
    "yule": [("root age", "tree_height", "Tree.height"), ("birth rate", "birth_rate", "birthRate")],
    "birth-death": [
        ("root age", "tree_height", "Tree.height"),
        ("diversification", "diversification", "diversification"),
        ("turnover", "turnover", "turnover"),
    ],
}
CLADES = [(f"age({c})", f"age({c})", f"mrca.age({c})") for c in ("outer", "inner", "other")]
PROBABILITIES = (0.025, 0.5, 0.975)


def quantile(sorted_x, p):
    """The empirical quantile by linear interpolation between order statistics (R's type 7)."""
    p = min(max(p, 0.0), 1.0)
    h = (len(sorted_x) - 1) * p
    lo = math.floor(h)
    hi = min(lo + 1, len(sorted_x) - 1)
    return sorted_x[lo] + (h - lo) * (sorted_x[hi] - sorted_x[lo])


def estimates(x):
    """[(statistic, value, error)], and the trace's ESS."""
    n = len(x)
    mean = sum(x) / n
    d2 = [(v - mean) ** 2 for v in x]
    var = sum(d2) / (n - 1)
    sd = math.sqrt(var)
    e = ess(x)
    m2 = sum(d2) / n
    var_d2 = sum((v - m2) ** 2 for v in d2) / (n - 1)
    out = [("mean", mean, sd / math.sqrt(e)), ("sd", sd, math.sqrt(var_d2 / ess(d2)) / (2 * sd))]
    s = sorted(x)
    for p in PROBABILITIES:
        q = quantile(s, p)
        indicator = [1.0 if v <= q else 0.0 for v in x]
        e_p = math.sqrt(p * (1 - p) / ess(indicator))
        out.append((f"{100 * p:g} %", q, (quantile(s, p + e_p) - quantile(s, p - e_p)) / 2))
    return out, e


def main():
    ours_path, beast_path, tree_prior = sys.argv[1:4]
    ours, beast = read_log(ours_path), read_log(beast_path)
    table = [
        "| quantity | statistic | quorvanta-mcmc | BEAST 2.7.3 | difference / error |",
        "|---|---|---|---|---|",
    ]
    worst, failures = 0.0, []
    for label, ours_col, beast_col in QUANTITIES[tree_prior][:1] + CLADES + QUANTITIES[tree_prior][1:]:
        a = ours[ours_col][len(ours[ours_col]) // 10 :]
        b = beast[beast_col][len(beast[beast_col]) // 10 :]
        ea, ess_a = estimates(a)
        eb, ess_b = estimates(b)
        for (stat, x, sx), (_, y, sy) in zip(ea, eb):
            z = (x - y) / math.sqrt(sx * sx + sy * sy)
            worst = max(worst, abs(z))
            if abs(z) >= 4:
                failures.append(f"{label} {stat}: {z:+.2f} errors")
            table.append(f"| {label} | {stat} | {x:.4f} ± {sx:.4f} | {y:.4f} ± {sy:.4f} | {z:+.2f} |")
        table.append(f"| {label} | ESS / samples | {ess_a:.0f} / {len(a)} | {ess_b:.0f} / {len(b)} | |")
        if label != "birth rate" and label not in ("diversification", "turnover"):
            for program, e, n in (("quorvanta-mcmc", ess_a, len(a)), ("BEAST", ess_b, len(b))):
                if not 2000 < e < n / 2:
                    failures.append(f"{label}: {program}'s ESS {e:.0f} of {n} samples")
    print("\n".join(table))
    print()
    print(f"Largest difference: {worst:.2f} Monte Carlo errors"
          f" ({'within' if worst < 4 else 'OUTSIDE'} four).")
    for f in failures:
        print(f"- {f}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
