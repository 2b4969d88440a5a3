# The tests of sdr() on real predictors: semi-synthetic data whose
# predictors are those of four real data sets of different shapes, held
# fixed, and whose response is drawn again in each replicate from one or
# two of their columns, so that the true directions and dimension are
# known while the predictors keep every feature of their law (skewness,
# discreteness, bounds, non-linear dependence).
#
#   OPENBLAS_NUM_THREADS=1 R_LIBS=$PWD/lib Rscript bench/real_predictors.R [replicates] [B] [sets]
#
# (sets: a comma-separated subset of boston, pima, mroz, caschools.)
# The data sets (predictors; active columns a, b):
#   boston     MASS::Boston, the 13 predictors of medv (crim, zn skewed with
#              many zeros, chas binary, rad and tax discrete, black bounded);
#              a = lstat, b = rm
#   pima       mlbench::PimaIndiansDiabetes, the 8 predictors of diabetes
#              (zeros for missing values in pressure, triceps, insulin, mass;
#              pregnant a count; insulin and pedigree skewed); a = glucose,
#              b = mass
#   mroz       carData::Mroz, the 7 predictors of lfp (k5 and k618 counts,
#              wc and hc binary factors, age integer); a = age, b = lwg
#   caschools  AER::CASchools, students, calworks, lunch, computer,
#              expenditure, income, english (the percentages bounded in
#              [0, 100], english mostly near 0; students and computer
#              skewed and correlated 0.93); a = income, b = lunch
# With s = (x - mean) / sd of a column and e ~ N(0, 1) drawn again in each
# replicate, the models:
#   one  y = s_a + 0.5 sin(2 s_a) + 0.5 e                (d = 1)
#   two  y = s_a / (0.5 + (s_b + 1.5)^2) + 0.2 e         (d = 2)
# Each replicate fits sdr(method = "kernel") with the dimension estimated
# (B replicates and permutations) and reads the dimension of the ladle and
# of the sequential tests (the first k whose test of d = k does not reject
# at 5 %); then drop1() of the fit at the true dimension, B permutations,
# at level 0.05.  Prints for each set and model the rate of the right
# dimension under each rule, the mean, smallest and largest rejection rate
# over the null predictors (size) and the rate on the active ones (power),
# with binomial standard errors (for the mean over null predictors, the
# standard error of a mean of correlated rates is at most that of one of
# them).  Replicates run on up to four workers (BENCH_WORKERS), each with
# its own seed, so the result does not depend on their number.

source("bench/sdr_setup.R")
sizes <- sizes_from_args(100, 199)
replicates <- sizes$replicates
B <- sizes$B
args <- commandArgs(trailingOnly = TRUE)
chosen <- if (length(args) >= 3) strsplit(args[3], ",")[[1]] else
  c("boston", "pima", "mroz", "caschools")
level <- 0.05

predictor_sets <- list(
  boston = function() list(x = MASS::Boston[setdiff(names(MASS::Boston), "medv")],
                           a = "lstat", b = "rm"),
  pima = function() {
    d <- get(utils::data("PimaIndiansDiabetes", package = "mlbench", envir = environment()))
    list(x = d[setdiff(names(d), "diabetes")], a = "glucose", b = "mass")
  },
  mroz = function() {
    d <- get(utils::data("Mroz", package = "carData", envir = environment()))
    list(x = d[setdiff(names(d), "lfp")], a = "age", b = "lwg")
  },
  caschools = function() {
    d <- get(utils::data("CASchools", package = "AER", envir = environment()))
    list(x = d[c("students", "calworks", "lunch", "computer", "expenditure", "income",
                 "english")], a = "income", b = "lunch")
  })

models <- list(
  one = list(d = 1L, f = function(sa, sb, e) sa + 0.5 * sin(2 * sa) + 0.5 * e),
  two = list(d = 2L, f = function(sa, sb, e) sa / (0.5 + (sb + 1.5)^2) + 0.2 * e))

standard <- function(v) (v - mean(v)) / stats::sd(v)

# The dimension the tests give read in sequence, from the tests the fit ran.
sequential_answer <- function(tests, kmax) {
  kept <- tests$k[tests$p_value > level]
  if (length(kept)) min(kept) else min(max(tests$k) + 1L, kmax)
}

one_replicate <- function(r, set, model) {
  e <- rnorm(nrow(set$x))
  data <- set$x
  data$y <- model$f(standard(as.numeric(set$x[[set$a]])), standard(as.numeric(set$x[[set$b]])), e)
  fit <- sdr(y ~ ., data = data, method = "kernel", B = B, seed = r,
             control = NULL, sequential = TRUE)
  kmax <- max(quorvale:::ladle_kmax(ncol(fit$x)), 1L)
  ladle <- if (fit$permutation$p_value > level) 0L
           else quorvale:::ladle_estimate(fit$criterion)
  at_truth <- update(fit, dimension = model$d)
  table <- drop1(at_truth, B = B, seed = r)
  c(ladle = ladle, sequential = sequential_answer(fit$dimension_tests, kmax),
    setNames(table[["Pr(>Stat)"]], rownames(table)))
}

cat(sprintf(paste0("tests on real predictors at level %.2f: B = %d, %d replicates per row, ",
                   "%d workers, OPENBLAS_NUM_THREADS=%s, quorvale from %s\n\n"),
            level, B, replicates, workers, Sys.getenv("OPENBLAS_NUM_THREADS", "unset"),
            dirname(find.package("quorvale"))))
start <- proc.time()[["elapsed"]]
rows <- list()
for (name in chosen) for (m in names(models)) {
  set <- predictor_sets[[name]]()
  model <- models[[m]]
  out <- do.call(rbind, future_lapply(seq_len(replicates), one_replicate, set = set,
                                      model = model, future.seed = 2024L,
                                      future.packages = "quorvale"))
  rate <- function(v) c(mean(v), sqrt(mean(v) * (1 - mean(v)) / length(v)))
  right <- lapply(c("ladle", "sequential"), function(rule) rate(out[, rule] == model$d))
  pv <- out[, -(1:2), drop = FALSE]
  active <- colnames(pv) %in% c(set$a, if (model$d == 2L) set$b)
  rejected <- colMeans(pv <= level)
  null_rates <- rejected[!active]
  rows[[length(rows) + 1L]] <- data.frame(
    set = name, model = m, d = model$d,
    ladle = sprintf("%.2f (%.2f)", right[[1]][1], right[[1]][2]),
    sequential = sprintf("%.2f (%.2f)", right[[2]][1], right[[2]][2]),
    size_mean = sprintf("%.3f (%.3f)", mean(null_rates),
                        sqrt(mean(null_rates) * (1 - mean(null_rates)) / replicates)),
    size_min = sprintf("%.2f %s", min(null_rates), names(null_rates)[which.min(null_rates)]),
    size_max = sprintf("%.2f %s", max(null_rates), names(null_rates)[which.max(null_rates)]),
    power = paste(sprintf("%s %.2f", names(rejected)[active], rejected[active]), collapse = ", "))
  cat(sprintf("%s %s: %.0f s\n", name, m, proc.time()[["elapsed"]] - start))
  if (nzchar(Sys.getenv("BENCH_RATES")))
    print(round(rejected, 3))
}
plan(sequential)
cat("\nright dimension (se) by rule; drop1 at the true dimension: rejection rate over the null\n",
    "predictors, mean (se), smallest, largest; and on the active ones (power)\n", sep = "")
print(do.call(rbind, rows), row.names = FALSE)
cat(sprintf("\n%.0f s elapsed\n", proc.time()[["elapsed"]] - start))
