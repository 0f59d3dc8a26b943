# Reference values for the model layer's tests, computed by R 4.2 (Debian r-base-core) and
# phangorn 2.11 (Debian r-cran-phangorn): Rscript validation/models/peers.R > validation/models/peers.txt
suppressMessages(library(phangorn))
options(digits = 17)
p <- function(...) cat(sprintf("%.17g", c(...)), "\n")

cat("# log densities (R's d* functions, log = TRUE)\n")
cat("exponential(mean 0.5) at 0.3:"); p(dexp(0.3, rate = 1 / 0.5, log = TRUE))
cat("exponential(mean 2, offset 10) at 11.5:"); p(dexp(1.5, rate = 0.5, log = TRUE))
cat("lognormal(1,1.25) at 2.5:"); p(dlnorm(2.5, 1, 1.25, log = TRUE))
cat("lognormal(-0.5,0.3, offset 1) at 1.4:"); p(dlnorm(0.4, -0.5, 0.3, log = TRUE))
cat("gamma(shape 2, scale 0.5) at 0.8:"); p(dgamma(0.8, shape = 2, scale = 0.5, log = TRUE))
cat("gamma(shape 0.5, scale 3, offset 2) at 2.1:"); p(dgamma(0.1, shape = 0.5, scale = 3, log = TRUE))
cat("uniform(-1,3) at 0.2:"); p(dunif(0.2, -1, 3, log = TRUE))
cat("normal(1,2) at -0.7:"); p(dnorm(-0.7, 1, 2, log = TRUE))
cat("beta(2,5) at 0.3:"); p(dbeta(0.3, 2, 5, log = TRUE))
cat("beta(0.5,0.5) at 0.9:"); p(dbeta(0.9, 0.5, 0.5, log = TRUE))
ddir <- function(x, a) lgamma(sum(a)) - sum(lgamma(a)) + sum((a - 1) * log(x))
cat("dirichlet(1,1,1,1) at (0.1,0.2,0.3,0.4):"); p(ddir(c(0.1, 0.2, 0.3, 0.4), c(1, 1, 1, 1)))
cat("dirichlet(2,3,4,5) at (0.1,0.2,0.3,0.4):"); p(ddir(c(0.1, 0.2, 0.3, 0.4), c(2, 3, 4, 5)))
cat("dirichlet(0.5,1.5) at (0.25,0.75):"); p(dbeta(0.25, 0.5, 1.5, log = TRUE))

cat("# discrete Gamma, mean of each interval: phangorn::discrete.gamma(alpha, k)\n")
for (a in c(0.5, 1, 2.5, 1e-3, 1e3)) for (k in c(2, 4, 16)) {
  cat(sprintf("mean alpha=%g k=%d:", a, k)); p(discrete.gamma(a, k))
}
cat("# discrete Gamma, median of each interval: qgamma((2i-1)/(2k), alpha, alpha), rescaled to mean 1\n")
for (a in c(0.5, 1, 2.5, 1e-3, 1e3)) for (k in c(2, 4, 16)) {
  r <- qgamma((2 * (1:k) - 1) / (2 * k), shape = a, rate = a)
  cat(sprintf("median alpha=%g k=%d:", a, k)); p(r / mean(r))
}

cat("# transition probabilities, row by row (from, to): phangorn::getP(t, edQt(Q, bf)) (Q normalised to mean rate 1)\n")
bf <- c(0.1, 0.2, 0.3, 0.4)
hky <- c(1, 4, 1, 1, 4, 1)
gtr <- c(1.2, 4.1, 0.7, 0.9, 5.3, 1)
tn <- c(1, 2, 1, 1, 3, 1)
for (t in c(0.05, 0.7)) {
  cat(sprintf("HKY kappa=4 t=%g:", t)); p(phangorn:::getP(t, edQt(Q = hky, bf = bf))[[1]])
  cat(sprintf("TN93 2,3 t=%g:", t)); p(phangorn:::getP(t, edQt(Q = tn, bf = bf))[[1]])
  cat(sprintf("GTR t=%g:", t)); p(phangorn:::getP(t, edQt(Q = gtr, bf = bf))[[1]])
}

cat("# two-taxon log-likelihoods: phangorn::pml on the tree (a:0.1,b:0.25), 12 sites\n")
seqs <- list(a = strsplit("AACGTTGCAAGT", "")[[1]], b = strsplit("AGCGTCGTAACT", "")[[1]])
d <- phyDat(seqs, type = "DNA")
tr <- read.tree(text = "(a:0.1,b:0.25);")
cat("GTR fixed, bf (0.1,0.2,0.3,0.4):"); p(pml(tr, d, bf = bf, Q = gtr)$logLik)
cat("GTR+G4 alpha 0.5:"); p(pml(tr, d, bf = bf, Q = gtr, k = 4, shape = 0.5)$logLik)
cat("GTR+G4+I alpha 0.5 pinv 0.2:"); p(pml(tr, d, bf = bf, Q = gtr, k = 4, shape = 0.5, inv = 0.2)$logLik)
