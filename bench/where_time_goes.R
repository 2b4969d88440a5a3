# Where the instructions and the cache misses of Afc, IplusMnorm and vecMfcn
# go at many coordinates, by stage, from valgrind's cachegrind.
#
#   Rscript bench/where_time_goes.R [n:d ...]      (default 2000:100 1000:200 1000:500)
#
# Each entry point runs once in a child Rscript under cachegrind, with a
# first-level data cache of 32 KiB and, as the "last level", a second-level
# cache of 512 KiB (the per-core caches of the machine this was written on).
# The counts are attributed by source file and function through the debug
# information, inlined code to the header it comes from:
#   kernel tile   squared distances and exponents (kernel_tile.h)
#   exp           the exp calls (libm)
#   kernel store  the kernel matrix's own loops, mirror writes (kernel_matrix.cpp)
#   pair phase    the sums B = (U + U')X and the column totals (pair_tile.h,
#                 row_totals.h, compensated_sums.h, lanes.h)
#   finish        the O(n d^2) step: C and the product X'C
#                 (reduction_finish.cpp, cross_product.h, double_double.h)
#   tile walk     the rest: the tile copies, prefetches and the skew
# The counts of IplusMnorm are those of the reduction alone: its kernel matrix
# is made by a separate, unmeasured process.  Columns per stage: instructions
# (Ir), first-level and second-level data misses (D1 miss, L2 miss, reads and
# writes), and Ir per n^2 d.  Needs valgrind; takes a few minutes.
suppressPackageStartupMessages(library(quorvale))
args <- commandArgs(trailingOnly = TRUE)
if (!length(args)) args <- c("2000:100", "1000:200", "1000:500")
sizes <- do.call(rbind, lapply(strsplit(args, ":"), function(s) as.numeric(s)))
# QUORVALE_ENTRIES="vecMfcn IplusMnorm" measures only those.
entries <- strsplit(Sys.getenv("QUORVALE_ENTRIES", "Afc IplusMnorm vecMfcn"), " +")[[1]]

# QUORVALE_KEEP_PROFILES=DIR keeps the cachegrind files in DIR (cg_annotate).
keep <- Sys.getenv("QUORVALE_KEEP_PROFILES")
work <- if (nzchar(keep)) keep else tempfile("where_time_goes")
dir.create(work, showWarnings = FALSE, recursive = TRUE)
rscript <- file.path(R.home("bin"), "Rscript")
child <- file.path(work, "child.R")
writeLines(c(
  'a <- commandArgs(TRUE); entry <- a[1]; n <- as.integer(a[2]); d <- as.integer(a[3])',
  'suppressPackageStartupMessages(library(quorvale))',
  'set.seed(1); X <- matrix(rnorm(n * d), n); y <- rnorm(n)',
  'theta <- 1 / d; theta_y <- 1',
  'if (entry == "IplusMnorm") {',
  '  A <- readRDS(a[4])',
  '  M <- .C("IplusMnorm", X, A, n, d, theta, 1, M = double(d * d), PACKAGE = "quorvale")$M',
  '} else if (entry == "kernel") {',
  '  A <- .C("Afc", X, y, n, d, theta, theta_y, A = double(n * n), PACKAGE = "quorvale")$A',
  '  saveRDS(A, a[4], compress = FALSE)',
  '} else if (entry == "Afc") {',
  '  A <- .C("Afc", X, y, n, d, theta, theta_y, A = double(n * n), PACKAGE = "quorvale")$A',
  '} else {',
  '  M <- .C("vecMfcn", X, y, n, d, theta, theta_y, M = double(d * d), PACKAGE = "quorvale")$M',
  '}'), child)

# Stages by the function the instructions belong to (the tile kernels are
# functions of their own; what is inlined into the tile loops, the tile
# copies and the kernel values from exp, counts as "tile walk").
stage_of <- function(file, fn) {
  has <- function(...) any(vapply(c(...), function(w) grepl(w, fn, fixed = TRUE), NA))
  if (has("squared_distances", "exponents", "kernel_row")) return("kernel tile")
  if (grepl("^(__ieee754_exp|__exp|exp)", fn)) return("exp")
  if (has("add_side_sums", "add_run_sums", "add_block_sums", "add_edge_sums", "pair_tile",
          "copy_columns",
          "add_row_totals", "accumulate")) return("pair phase")
  if (has("finish_reduction", "product_to_entries", "product_block", "pack_chunk",
          "entry_of", "centring_moments")) return("finish")
  if (has("kernel_matrix", "mirror_row")) return("kernel store")
  if (has("quorvale::")) return("tile walk")
  "other"
}

# Event totals by stage from a cachegrind output file.
stage_totals <- function(out) {
  lines <- readLines(out)
  events <- strsplit(sub("^events: ", "", grep("^events:", lines, value = TRUE)), " ")[[1]]
  file <- fn <- ""
  rows <- list()
  acc <- new.env()
  stages <- new.env()
  for (l in lines) {
    if (startsWith(l, "fl=")) { file <- substring(l, 4); next }
    if (startsWith(l, "fn=")) { fn <- substring(l, 4); next }
    if (!grepl("^[0-9]", l)) next
    v <- as.numeric(strsplit(l, " ")[[1]][-1])
    v <- c(v, rep(0, length(events) - length(v)))
    key <- stages[[fn]]
    if (is.null(key)) key <- stages[[fn]] <- stage_of(file, fn)
    acc[[key]] <- if (is.null(acc[[key]])) v else acc[[key]] + v
  }
  m <- do.call(rbind, mget(ls(acc), envir = acc))
  colnames(m) <- events
  m
}

run_cachegrind <- function(entry, n, d, kernel_file = "") {
  out <- file.path(work, sprintf("cg.%s.%d.%d", entry, n, d))
  valgrind <- paste("valgrind --tool=cachegrind --cache-sim=yes --D1=32768,8,64",
                    "--LL=524288,8,64", paste0("--cachegrind-out-file=", out))
  status <- system2(file.path(R.home("bin"), "R"),
                    c("-d", shQuote(valgrind), "--vanilla", "--slave", "-f", child, "--args",
                      entry, n, d, kernel_file), stdout = FALSE, stderr = FALSE)
  if (status != 0) stop("cachegrind failed for ", entry, " at n = ", n, ", d = ", d)
  stage_totals(out)
}

order_of_stages <- c("kernel tile", "exp", "kernel store", "tile walk", "pair phase", "finish")
report <- function(entry, n, d, m) {
  m <- m[intersect(order_of_stages, rownames(m)), , drop = FALSE]
  m <- m[m[, "Ir"] > 0, , drop = FALSE]
  d1 <- m[, "D1mr"] + m[, "D1mw"]
  l2 <- m[, "DLmr"] + m[, "DLmw"]
  data.frame(entry = entry, n = n, d = d, stage = rownames(m),
             `Ir (1e6)` = round(m[, "Ir"] / 1e6, 1),
             `Ir/(n^2 d)` = round(m[, "Ir"] / (n^2 * d), 3),
             `share` = sprintf("%.0f%%", 100 * m[, "Ir"] / sum(m[, "Ir"])),
             `D1 miss (1e6)` = round(d1 / 1e6, 2),
             `L2 miss (1e6)` = round(l2 / 1e6, 2),
             `D1 miss/(n^2 d)` = signif(d1 / (n^2 * d), 2),
             check.names = FALSE, row.names = NULL)
}

rows <- list()
for (r in seq_len(nrow(sizes))) {
  n <- sizes[r, 1]; d <- sizes[r, 2]
  kernel_file <- file.path(work, sprintf("A.%d.%d.rds", n, d))
  system2(rscript, c(child, "kernel", n, d, kernel_file))
  for (entry in entries)
    rows[[length(rows) + 1L]] <- report(entry, n, d, run_cachegrind(entry, n, d, kernel_file))
  unlink(kernel_file)
}
options(width = 160)
print(do.call(rbind, rows), row.names = FALSE, right = TRUE)
if (!nzchar(keep)) unlink(work, recursive = TRUE)
