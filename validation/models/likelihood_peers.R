# phangorn's log-likelihood of one alignment on one tree under every model of a table.
#
#   Rscript likelihood_peers.R TREE FASTA MODELS
#
# MODELS has one model a line, tab-separated: text, gamma rates (mean, median or -), the six
# exchangeabilities (AC,AG,AT,CG,CT,GT), the four frequencies, categories, alpha, pinv. Prints
# one log-likelihood a line, with 17 significant digits.
#
# pml computes the discrete Gamma with the mean of each interval (discrete.gamma) and has no
# median rates; for those the rates are qgamma((2i - 1)/(2k), alpha, alpha) rescaled to mean 1
# and handed to pml.fit as explicit categories (g, w), divided by 1 - pinv and weighted
# (1 - pinv)/k as pml does with +I. The same path with the interval means must give pml's own
# value, which the script checks before it trusts it.
suppressMessages(library(phangorn))
args <- commandArgs(trailingOnly = TRUE)
tree <- read.tree(args[1])
data <- read.phyDat(args[2], format = "fasta", type = "DNA")
models <- read.table(args[3], sep = "\t", header = FALSE, colClasses = "character")
numbers <- function(text) as.numeric(strsplit(text, ",")[[1]])

explicit <- function(Q, bf, k, alpha, inv, rates) {
  g <- rates
  w <- rep(1 / k, k)
  if (inv > 0) {
    w <- (1 - inv) * w
    g <- g / (1 - inv)
  }
  # pml.fit reads the edges in post-order and the tips in the tree's order, and computes in
  # buffers of phangorn's C code, all as pml arranges them
  t <- reorder(tree, "postorder")
  d <- subset(data, t$tip.label)
  .Call("ll_init2", as.integer(attr(d, "nr")), as.integer(length(t$tip.label)),
        as.integer(attr(d, "nc")), as.integer(k), PACKAGE = "phangorn")
  on.exit(.Call("ll_free2", PACKAGE = "phangorn"))
  pml.fit(t, d, bf = bf, Q = Q, k = k, inv = inv, g = g, w = w)
}

for (i in seq_len(nrow(models))) {
  Q <- numbers(models[i, 3])
  bf <- numbers(models[i, 4])
  k <- as.integer(models[i, 5])
  alpha <- as.numeric(models[i, 6])
  inv <- as.numeric(models[i, 7])
  if (models[i, 2] == "median") {
    r <- qgamma((2 * seq_len(k) - 1) / (2 * k), shape = alpha, rate = alpha)
    lnl <- explicit(Q, bf, k, alpha, inv, r / mean(r))
  } else {
    lnl <- pml(tree, data, bf = bf, Q = Q, k = k, shape = alpha, inv = inv)$logLik
    if (k > 1) {
      check <- explicit(Q, bf, k, alpha, inv, discrete.gamma(alpha, k))
      if (abs(check - lnl) > 1e-12 * abs(lnl)) stop("pml.fit with explicit rates gives ", check, ", pml ", lnl)
    }
  }
  cat(sprintf("%.17g\n", lnl))
}
