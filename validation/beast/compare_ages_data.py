#!/usr/bin/python3
"""Compares the marginal posterior of calibrated and constrained ages (and of the tree prior's
rates) sampled by two quorvanta-mcmc runs (two seeds) and one BEAST 2 run on the same data.

  compare_ages_data.py OURS_A.log OURS_B.log BEAST.log yule|birth-death CLADE,CLADE,... [--hky]

Drops the first 10 % of each log. Per quantity (the root's age, the age of each named clade,
logged as age(NAME) by quorvanta-mcmc and mrca.age(NAME) by BEAST, the tree prior's rates, and
with --hky kappa and the Gamma shape) it gives the mean, the sd and the 2.5, 50 and 97.5 %
quantiles of each run with their Monte Carlo errors, computed as compare_ages.py does, and three
differences in units of the root of the two squared errors: seed A against BEAST, seed B against
BEAST, and seed A against seed B (the last shows whether the errors hold between chains of one
program). Prints a Markdown table and the largest difference of each kind; exits 1 when a
difference reaches 4 errors, or when an age's ESS is at or below 2,000 or at or above half its
samples in any run.
"""
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import read_log  # noqa: E402
from compare_ages import estimates  # noqa: E402

RATES = {
    "yule": [("birth rate", "birth_rate", "birthRate")],
    "birth-death": [
        ("diversification", "diversification", "diversification"),
        ("turnover", "turnover", "turnover"),
    ],
}
HKY = [("kappa", "kappa", "kappa"), ("alpha", "alpha", "gammaShape")]


def z(a, b):
    (_, x, sx), (_, y, sy) = a, b
    return (x - y) / math.sqrt(sx * sx + sy * sy)


def main():
    path_a, path_b, path_beast, tree_prior, clades = sys.argv[1:6]
    hky = "--hky" in sys.argv[6:]
    logs = [read_log(p) for p in (path_a, path_b, path_beast)]
    ages = [("root age", "tree_height", "Tree.height")]
    ages += [(f"age({c})", f"age({c})", f"mrca.age({c})") for c in clades.split(",")]
    quantities = ages + RATES[tree_prior] + (HKY if hky else [])
    table = [
        "| quantity | statistic | quorvanta-mcmc A | quorvanta-mcmc B | BEAST 2.7.3 | A − BEAST | B − BEAST | A − B |",
        "|---|---|---|---|---|---|---|---|",
    ]
    worst = [0.0, 0.0, 0.0]
    failures = []
    for label, ours_col, beast_col in quantities:
        columns = (ours_col, ours_col, beast_col)
        traces = [log[c][len(log[c]) // 10 :] for log, c in zip(logs, columns)]
        results = [estimates(t) for t in traces]
        for i, stat in enumerate(r[0] for r in results[0][0]):
            a, b, beast = (r[0][i] for r in results)
            zs = (z(a, beast), z(b, beast), z(a, b))
            for k, v in enumerate(zs):
                worst[k] = max(worst[k], abs(v))
                if abs(v) >= 4:
                    failures.append(f"{label} {stat}: {('A − BEAST', 'B − BEAST', 'A − B')[k]} {v:+.2f} errors")
            cells = " | ".join(f"{e[1]:.5g} ± {e[2]:.2g}" for e in (a, b, beast))
            table.append(f"| {label} | {stat} | {cells} | {zs[0]:+.2f} | {zs[1]:+.2f} | {zs[2]:+.2f} |")
        cells = " | ".join(f"{r[1]:.0f} / {len(t)}" for r, t in zip(results, traces))
        table.append(f"| {label} | ESS / samples | {cells} | | | |")
        if (label, ours_col, beast_col) in ages:
            for program, r, t in zip(("quorvanta-mcmc A", "quorvanta-mcmc B", "BEAST"), results, traces):
                if not 2000 < r[1] < len(t) / 2:
                    failures.append(f"{label}: {program}'s ESS {r[1]:.0f} of {len(t)} samples")
    print("\n".join(table))
    print()
    print(
        "Largest difference: A − BEAST %.2f, B − BEAST %.2f, A − B %.2f Monte Carlo errors (%s four)."
        % (*worst, "within" if max(worst) < 4 else "NOT within")
    )
    for f in failures:
        print(f"- {f}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
