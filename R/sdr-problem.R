# The problem of a fit, set up once: the checked predictors and their
# whitening, the coded response, the kernel (its precisions, blocks and the
# order of its landmarks), the method, the dimensions weighed and the
# random streams.  The fit estimates it (sdr_fit()); its bootstrap, its
# permutations and its refits read it rather than deriving it again, as
# mgcv's gam.setup() builds what estimate.gam() fits.

# The problem of sdr_fit()'s arguments.  Every check of the data and of
# the model's choices is made here, before any work; the random numbers a
# fit draws outside its replicates' streams (the order of the landmarks,
# and with tune = TRUE and no seed the seed of the two passes of the
# bootstrap) are drawn here too, in that order.
sdr_problem <- function(x, y, target, method, rule, theta, theta_y, tune, dimension, smoother,
                        control) {
  target <- match.arg(target, c("central", "mean"))
  if (!inherits(control, "sdr_control"))
    stop(sprintf("control must be made by sdr_control(), not %s", describe(control)),
         call. = FALSE)
  method <- method_of(method)
  rule <- check_rule(rule)
  tune <- check_flag(tune, "tune")
  smoother <- check_smoother(smoother)
  x <- check_model_matrix(x)
  n <- nrow(x)
  p <- ncol(x)
  if (NROW(y) != n)
    stop(sprintf("y must have one value per row of x (%s), not %s", format_count(n),
                 format_count(NROW(y))), call. = FALSE)
  check_rows(n, p)
  check_predictors(x)
  response <- code_response(check_response(y, target), target)
  kernel <- fit_kernel(target, theta, theta_y, response, p, check_blocks(control$blocks, n))
  dimension <- check_dimension(dimension, p)
  estimate <- is.null(dimension)
  kmax <- NULL
  tested <- integer(0)
  if (estimate) {
    check_permutations(control$B, control$level)
    kmax <- fit_kmax(control$kmax, p)
    check_replicates(control$B, n, p, kmax, tests = TRUE)
    tested <- tested_dimensions(kmax, p, control$sequential || rule == "sequential")
  }
  w <- check_whitening(whiten(x))
  landmark_order <- kernel_landmark_order(control$landmarks, n, control$seed)
  # Both passes of a tuned bootstrap draw the same resamples from one seed.
  seed <- if (estimate && tune && is.null(control$seed)) sample.int(.Machine$integer.max, 1L)
          else control$seed
  structure(list(x = x, y = y, n = n, p = p, Z = w$Z, means = w$means, whitening = w$whitening,
                 response = response, target = target, kernel = kernel,
                 landmark_order = landmark_order, dimension = dimension, kmax = kmax,
                 tested = tested, method = method, rule = rule, tune = tune,
                 smoother = smoother, seed = seed, control = control),
            class = "sdr_problem")
}

# With fewer than 1 / level - 1 permutations the smallest p-value,
# 1 / (B + 1), is above the level: the test cannot reject.
check_permutations <- function(B, level) {
  if ((1 + B) * level < 1)
    warning(sprintf(paste0("with B = %d the permutation test of no direction cannot reject at ",
                           "level %s (the smallest p-value is 1/(B + 1)): the dimension ",
                           "estimate is 0; %s"),
                    B, format(level), enough_permutations(level)),
            call. = FALSE)
}

# What B a test at `level` needs, for the warning: B + 1 >= 1 / level, or
# the level that the largest B reaches where no B can.
enough_permutations <- function(level) {
  needed <- ceiling(1 / level) - 1
  if (needed <= .Machine$integer.max) return(sprintf("take B >= %s", format_count(needed)))
  sprintf("no B reaches it (B is at most %s): take a level of at least %s",
          format_count(.Machine$integer.max), format(signif(1 / 2^31, 2)))
}

#' @export
print.sdr_problem <- function(x, ...) {
  cat(sprintf("The problem of an sdr fit (%s subspace, method %s): %s rows, %d predictors\n",
              x$target, x$method$name, format_count(x$n), x$p))
  cat(sprintf("theta = %s, theta_y = %s; %s\n", format(signif(x$kernel$theta, 4)),
              format(signif(x$kernel$theta_y, 4)),
              if (is.null(x$landmark_order)) "the exact M"
              else sprintf("up to %s landmark rows", format_count(length(x$landmark_order)))))
  cat(if (is.null(x$dimension))
        sprintf("Dimension estimated over k = 0, ..., %d (rule %s, B = %d)\n", x$kmax, x$rule,
                x$control$B)
      else sprintf("Dimension %d, given\n", x$dimension))
  invisible(x)
}

# Memory the bootstrap may take: its B replicates are all held at once
# (each a p x kmax basis, a permutation of the n rows and its stream and
# list cell), as are the B values of the permutation test and, for a test
# of d = k, the B p x p matrices of its draws.
max_replicate_bytes <- 2^31

check_replicates <- function(B, n, p, kmax, tests = FALSE) {
  check_held(B, 8 * p * kmax + tests * 8 * p * p + 4 * n + 200,
             sprintf("%s replicates of %s rows and %d predictors", format_count(B),
                     format_count(n), p))
}

# B replicates of `per_replicate` bytes each, all held at once: refused
# before the first is drawn when they exceed max_replicate_bytes.
check_held <- function(B, per_replicate, what) {
  if (B * per_replicate > max_replicate_bytes)
    stop(sprintf("B = %s is too large: %s would hold about %s GB at once; take B <= %s",
                 format_count(B), what, format(signif(B * per_replicate / 1e9, 2)),
                 format_count(floor(max_replicate_bytes / per_replicate))), call. = FALSE)
}

# More rows than p + 1: the whitening takes the mean and p directions, and
# needs one row beyond them.  `dropped` rows went to the na.action.
check_rows <- function(n, p, dropped = 0L) {
  if (n > p + 1L) return(invisible())
  stop(sprintf("sdr needs more than p + 1 = %d rows, not %s%s", p + 1L, format_count(n),
               if (dropped > 0L)
                 sprintf(" (na.action dropped %s with missing values)",
                         if (dropped == 1L) "1 row" else paste(format_count(dropped), "rows"))
               else ""), call. = FALSE)
}

# x of sdr_fit(): a numeric matrix (integer64 and other classes through
# their as.double()) with column names.
check_model_matrix <- function(x) {
  plain <- if (is.matrix(x) && is.numeric(x)) as_plain_numeric(x)
  if (is.null(plain))
    stop(sprintf("x must be a numeric matrix, not %s", describe(x)), call. = FALSE)
  x <- plain
  if (ncol(x) == 0L) stop("x must have at least one column", call. = FALSE)
  if (is.null(colnames(x))) colnames(x) <- paste0("x", seq_len(ncol(x)))
  colnames(x) <- unique_names(colnames(x), "x")
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

check_dimension <- function(dimension, p) {
  if (is.null(dimension)) return(NULL)
  if (!is_whole(dimension, 0, p))
    stop(sprintf("dimension must be NULL or a whole number from 0 to %d, not %s", p,
                 shown(dimension)), call. = FALSE)
  as.integer(dimension)
}

check_rule <- function(rule) {
  if (identical(rule, c("sequential", "ladle"))) rule <- "sequential"
  if (!is.character(rule) || length(rule) != 1L || !rule %in% c("ladle", "sequential"))
    stop(sprintf("rule must be \"ladle\" or \"sequential\", not %s", shown_choice(rule)),
         call. = FALSE)
  rule
}

# Largest number of directions the ladle weighs: all but one for a few
# predictors, p / log p beyond.
ladle_kmax <- function(p) if (p <= 1L) 0L else as.integer(min(p - 1, floor(p / log(p))))

# The largest number of directions weighed when the dimension is estimated:
# as the ladle takes it for p >= 2, and 1 for a single predictor (the test
# of no direction alone decides between 0 and 1); or the control's, at
# most p.
fit_kmax <- function(kmax, p) {
  if (is.null(kmax)) return(max(ladle_kmax(p), 1L))
  if (kmax > p)
    stop(sprintf("kmax must be NULL or a whole number from 1 to p = %d, not %s", p,
                 shown(kmax)), call. = FALSE)
  as.integer(kmax)
}

# The k >= 1 whose test of d = k may run once the test of no direction
# has rejected: when `all` (the sequential rule, or the control's
# `sequential`) 1, ..., kmax - 1, which run in order up to the first that
# does not reject (when all of them reject the dimension is kmax);
# otherwise only the one the ladle needs, d = p - 1 when kmax = p.
tested_dimensions <- function(kmax, p, all) {
  if (all) return(seq_len(kmax - 1L))
  if (kmax == p && p >= 2L) p - 1L else integer(0)
}
