# Makes a table of generated chains and the convergence diagnostics R's posterior package gives
# for them (rhat, ess_bulk, ess_tail). The test suite reads both files and requires
# quorvanta-summarize's ConvergenceDiagnostics to agree within a relative 1e-6.
#
#   Rscript validation/posterior/make_values.R     (from the repository's top directory)
#
# Writes validation/posterior/chains.tsv (case, iteration, then one column per chain) and
# validation/posterior/values.tsv (case, chains, iterations, rhat, ess_bulk, ess_tail; NA where
# the package gives NA). Numbers with 17 significant digits, so they read back exactly.
suppressPackageStartupMessages(library(posterior))
set.seed(20261223)

ar1 <- function(n, rho, sd = 1) {
  x <- numeric(n)
  x[1] <- rnorm(1, sd = sd / sqrt(1 - rho^2))
  for (i in 2:n) x[i] <- rho * x[i - 1] + rnorm(1, sd = sd)
  x
}

cases <- list(
  # Independent normal draws: R-hat near 1, both ESS near the number of draws.
  independent = sapply(1:4, function(k) rnorm(400)),
  # Strong autocorrelation: ESS a small fraction of the draws.
  ar1_strong = sapply(1:4, function(k) ar1(400, 0.95)),
  # Negative autocorrelation: ESS above the number of draws (the bound on tau is reached).
  ar1_negative = sapply(1:4, function(k) ar1(400, -0.9)),
  # One chain away from the others: R-hat well above 1.01.
  shifted_means = sapply(c(0, 0, 0, 0.8), function(m) m + ar1(400, 0.5)),
  # Chains that wander slowly but whose means agree: split R-hat sees the drift within chains.
  trending = sapply(1:4, function(k) seq(0, 2, length.out = 400) + rnorm(400, sd = 0.5)),
  # An odd length (the middle draw of each chain is left out by the split) and skewed draws.
  odd_length_skewed = sapply(1:3, function(k) rexp(301)),
  # Ties: whole numbers, ranked by their average rank.
  ties = sapply(1:4, function(k) rpois(400, 2)),
  # Heavy tails, where the rank normalisation matters.
  heavy_tails = sapply(1:2, function(k) rcauchy(400)),
  # A single chain (split into two).
  one_chain = matrix(ar1(400, 0.7), ncol = 1),
  # Too short for an ESS after the split: NA.
  five_draws = matrix(c(0.3, 1.2, -0.4, 2.2, 0.9), ncol = 1),
  # A constant: every diagnostic NA.
  constant = matrix(rep(1, 40), ncol = 2)
)

fmt <- function(x) ifelse(is.na(x), "NA", sprintf("%.17g", x))
chains <- c()
values <- c("case\tchains\titerations\trhat\tess_bulk\tess_tail")
for (name in names(cases)) {
  x <- cases[[name]]
  for (i in seq_len(nrow(x))) {
    chains <- c(chains, paste(c(name, i, fmt(x[i, ])), collapse = "\t"))
  }
  v <- suppressWarnings(c(rhat(x), ess_bulk(x), ess_tail(x)))
  values <- c(values, paste(c(name, ncol(x), nrow(x), fmt(v)), collapse = "\t"))
}
writeLines(chains, "validation/posterior/chains.tsv")
writeLines(c(paste0("# R ", R.version$major, ".", R.version$minor, ", posterior ",
                    as.character(packageVersion("posterior"))), values),
           "validation/posterior/values.tsv")
