# The exact posterior of the relative rates of twenty.phy's two partitions on a fixed tree, every
# other parameter fixed at the values it was simulated with:
#   A  sites 1-1200     HKY{5}+G4{0.4}+F{0.35,0.15,0.2,0.3}, BEAST's median Gamma rates
#   B  sites 1201-2000  GTR{1.5,4,0.8,1.2,6}+F{0.2,0.3,0.3,0.2}
# With the mean of the rates weighted by sites fixed at 1 (1200 rA + 800 rB = 2000) and a flat
# prior on that line, the posterior of rA is proportional to LA(rA) LB((2000 - 1200 rA) / 800).
# The likelihoods are computed here by Felsenstein's pruning in R (ape reads the tree), on a grid
# of rA; ln LA + ln LB is smooth there and fitted by a polynomial of degree 6, whose density is
# integrated on a fine grid. Prints ln L at rA = rB = 1 (to be checked against the programs' state
# 0) and the mean and sd of rA.
#
#   Rscript partition_rates_exact.R TREE.newick ALIGNMENT.phy
library(ape)
args <- commandArgs(TRUE)
tree <- read.tree(args[1])
rows <- readLines(args[2])[-1]
rows <- rows[nzchar(rows)]
alignment <- do.call(rbind, strsplit(sub("^[^ ]+ +", "", rows), ""))
rownames(alignment) <- sub(" .*", "", rows)
state <- c(A = 1, C = 2, G = 3, T = 4)

# The rate matrix of exchangeabilities (AC, AG, AT, CG, CT, GT) and frequencies pi, scaled to one
# substitution per unit of time.
rate_matrix <- function(exchange, pi) {
  R <- matrix(0, 4, 4)
  R[cbind(c(1, 1, 1, 2, 2, 3), c(2, 3, 4, 3, 4, 4))] <- exchange
  R <- R + t(R)
  Q <- R %*% diag(pi)
  diag(Q) <- -rowSums(Q)
  Q / -sum(diag(Q) * pi)
}

log_likelihood <- function(sites, exchange, pi, category_rates, r) {
  X <- alignment[, sites, drop = FALSE]
  key <- apply(X, 2, paste, collapse = "")
  counts <- table(key)
  X <- X[, match(names(counts), key), drop = FALSE]
  eig <- eigen(rate_matrix(exchange, pi))
  V <- eig$vectors
  Vinv <- solve(V)
  ntip <- length(tree$tip.label)
  per_pattern <- 0
  for (g in category_rates) {
    partial <- vector("list", ntip + tree$Nnode)
    for (i in seq_len(ntip)) {
      m <- matrix(0, ncol(X), 4)
      m[cbind(seq_len(ncol(X)), state[X[tree$tip.label[i], ]])] <- 1
      partial[[i]] <- m
    }
    for (k in postorder(tree)) {
      parent <- tree$edge[k, 1]
      child <- tree$edge[k, 2]
      P <- Re(V %*% diag(exp(eig$values * tree$edge.length[k] * r * g)) %*% Vinv)
      up <- partial[[child]] %*% t(P)
      partial[[parent]] <- if (is.null(partial[[parent]])) up else partial[[parent]] * up
    }
    per_pattern <- per_pattern + (partial[[ntip + 1]] %*% pi) / length(category_rates)
  }
  sum(as.numeric(counts) * log(per_pattern))
}

alpha <- 0.4
median_rates <- qgamma((2 * (0:3) + 1) / 8, shape = alpha, rate = alpha)
median_rates <- median_rates / mean(median_rates)
log_a <- function(r) log_likelihood(1:1200, c(1, 5, 1, 1, 5, 1), c(0.35, 0.15, 0.2, 0.3), median_rates, r)
log_b <- function(r) log_likelihood(1201:2000, c(1.5, 4, 0.8, 1.2, 6, 1), c(0.2, 0.3, 0.3, 0.2), 1, r)
cat(sprintf("ln L at rates 1, 1: %.10f\n", log_a(1) + log_b(1)))
grid <- seq(0.50, 0.70, by = 0.0025)
log_post <- sapply(grid, function(x) log_a(x) + log_b((2000 - 1200 * x) / 800))
fit <- lm(log_post ~ poly(grid, 6, raw = TRUE))
fine <- seq(0.45, 0.75, length.out = 20001)
l <- predict(fit, data.frame(grid = fine))
p <- exp(l - max(l))
p <- p / sum(p)
mean_r <- sum(fine * p)
sd_r <- sqrt(sum((fine - mean_r)^2 * p))
cat(sprintf("A.rate mean %.6f sd %.6f (largest misfit of ln L by the polynomial %.1e)\n",
            mean_r, sd_r, max(abs(resid(fit)))))
