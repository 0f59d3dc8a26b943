#!/usr/bin/python3
"""Tabulates the relative rate of partition A on a fixed tree against its exact posterior.

  rates_table.py EXACT.out LABEL=PREFIX ...

EXACT.out is partition_rates_exact.R's output; each PREFIX.log a run's trace (quorvanta-mcmc's or
BEAST's, both name the column A.rate). Per run the mean and sd of A.rate with their Monte Carlo
errors (compare.py's, the first 10 % dropped) and the mean's difference to the exact mean in
units of its error. Prints a Markdown table.
"""
import re
import sys

from compare import read_log, summary


def main():
    text = open(sys.argv[1]).read()
    exact_mean, exact_sd = (float(x) for x in re.search(r"A.rate mean (\S+) sd (\S+)", text).groups())
    print("| run | A.rate mean | A.rate sd | (mean - exact) / error |")
    print("|---|---|---|---|")
    print(f"| exact (partition_rates_exact.R) | {exact_mean:.5f} | {exact_sd:.5f} | |")
    for arg in sys.argv[2:]:
        label, prefix = arg.split("=", 1)
        column = read_log(prefix + ".log")["A.rate"]
        mean, sd, _, mean_se, sd_se = summary(column[len(column) // 10 :])
        z = (mean - exact_mean) / mean_se
        print(f"| {label} | {mean:.5f} ± {mean_se:.5f} | {sd:.5f} ± {sd_se:.5f} | {z:+.1f} |")


if __name__ == "__main__":
    main()
