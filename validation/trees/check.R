# Reads the summary tree with ape and counts its clades in the kept trees of the sample with
# ape::prop.clades, writing ape.tsv: per inner node of the summary tree its clade (taxa sorted,
# joined by ","), the fraction of kept trees holding it, and the node's age as ape reads it.
suppressMessages(library(ape))
trees <- read.nexus("sample.trees")
burnin <- floor(0.1 * length(trees))
kept <- trees[(burnin + 1):length(trees)]
summary <- read.nexus("summary.tre")
counts <- prop.clades(summary, kept, rooted = TRUE)
parts <- prop.part(summary)
labels <- attr(parts, "labels")
clade <- sapply(parts, function(p) paste(sort(labels[p], method = "radix"), collapse = ","))
depth <- node.depth.edgelength(summary)
age <- max(depth) - depth[(Ntip(summary) + 1):(Ntip(summary) + Nnode(summary))]
write.table(data.frame(clade = clade, ape_probability = sprintf("%.17g", counts / length(kept)),
                       ape_age = sprintf("%.17g", age)),
            "ape.tsv", sep = "\t", quote = FALSE, row.names = FALSE)
cat(sprintf("ape %s: read.nexus read summary.tre (%d tips, %d inner nodes); %d kept trees\n",
            packageVersion("ape"), Ntip(summary), Nnode(summary), length(kept)))
