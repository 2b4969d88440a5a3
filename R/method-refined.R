# The refined method (method = "refined"): the kernel fit's directions
# refined by local-linear smoothing on the sufficient predictors
# (sdr-refined.R, its steps in sdr-refine.R), with a bootstrap of its own
# on request (sdr-refined-bootstrap.R).  Its fit is of class
# c("sdr_refined", "sdr").

refined_method <- function() method_object("refined")

# The refinement at the dimension of the kernel fit (`selected`: the given
# one, or 0 unless its permutation test rejects, then the ladle on its
# matrix), or the kernel fit where there is nothing to refine (one
# predictor, dimension 0 or p).  The leave-one-out error of the refined
# fits over k measured worse as a choice of the dimension: on the linear
# single-index model of bench/dimension.R it chose 2 in 83 % and 33 % of
# the samples (the ladle: 0 %), for 100 % against 67 % on the weak additive
# model.
method_directions.refined_method <- function(method, problem, kernel_fit, selected) {
  k <- selected
  if (problem$p < 2L || k < 1L || k >= problem$p)
    return(method_directions(kernel_method(), problem, kernel_fit, selected))
  progress <- progressr::progressor(steps = length(refine_start_names) +
                                      (k == 1L) * refine_screened(problem$n) +
                                      refine_fold_count(min(problem$n, refine_crossfit_rows)))
  refined <- refined_fit(problem$Z, problem$response, problem$target, kernel_fit$kernel,
                         kernel_fit, k, problem$control, progress)
  c(refined[c("vectors", "values", "M", "dimension")],
    list(method = "refined", class = c("sdr_refined", "sdr"), refinement = refined$refinement))
}

# With refine_bootstrap = TRUE, the replicates of the refinement itself;
# with the problem's seed they resample the rows the kernel fit's bootstrap
# resamples.
method_bootstrap.refined_method <- function(method, problem, fit, kernel) {
  control <- problem$control
  if (!control$refine_bootstrap || is.null(fit$refinement)) return(NULL)
  check_replicates(control$B, problem$n, problem$p, fit$dimension)
  refined_bootstrap(problem$Z, problem$response, problem$target, kernel, fit$dimension, control,
                    problem$seed)
}

method_description.sdr_refined <- function(object) {
  list(line = refined_method_line(object$refinement),
       statistic_of = " of the kernel fit's M", tests_of = "the kernel fit's M",
       eigen_heading = paste0("Eigenvalues of M (the refined matrix, on the k directions and on ",
                              "the rest):"),
       replicates_of = " of the refined fit",
       no_errors = paste0("no standard errors: the bootstrap replicates are of the kernel fit, ",
                          "not of the refined directions (refine_bootstrap = TRUE bootstraps ",
                          "the refinement)"),
       details = list(heading = paste0("Refinement: the candidates scored by cross-fitting ",
                                       "(start and stage, the kernel fit's directions as ",
                                       "\"kernel\", \"none\"), the chosen one among them (every ",
                                       "end of the search in fit$refinement)"),
                      table = best_candidates(object$refinement)))
}

# The candidates that were scored, the chosen one always among them, in
# order of their cross-fitted error.
best_candidates <- function(refinement) {
  keep <- which(!is.na(refinement$score) | refinement$chosen)
  refinement[keep[order(refinement$score[keep])], , drop = FALSE]
}

# What print says of the refinement: the candidate chosen by its
# cross-fitted error, or that the kernel fit's directions were kept.
refined_method_line <- function(table) {
  chosen <- table[table$chosen, ]
  scored <- sum(!is.na(table$score))
  how <- if (scored > 1L) sprintf("best of %d candidates by cross-fitted error", scored)
         else "the only candidate"
  if (chosen$stage == "none")
    return(sprintf("Method: refined, the kernel fit's directions kept (%s, against %d refined)",
                   how, scored - 1L))
  sprintf(paste0("Method: refined (local-linear smoothing on the sufficient predictors; %s: ",
                 "start %s, %s)"), how, chosen$start, stage_description(chosen$stage))
}

# A stage of the refinement in words: its steps ("mave", "opg",
# "opg_mave", "cve"), on the normal scores of y alone where it starts with
# "leading_", and then on all the smoothed functions of y where it ends
# with "_all".
stage_description <- function(stage) {
  core <- sub("_all$", "", sub("^leading_", "", stage))
  words <- c(mave = "minimum average variance", opg = "outer products of gradients",
             opg_mave = "outer products of gradients, then minimum average variance",
             cve = "conditional variance")[[core]]
  if (startsWith(stage, "leading_")) words <- paste(words, "on the normal scores of y")
  if (endsWith(stage, "_all")) words <- paste0(words, ", then minimum average variance on all the functions of y")
  words
}

# The bootstrap of the kernel fit, which chose the dimension, describes the
# kernel matrix's eigenvectors, not the refined directions.
direction_replicates.sdr_refined <- function(object, need = FALSE) {
  if (need && is.null(object$refined_bootstrap))
    stop(paste0("the refined fit has no bootstrap standard errors: its replicates are of the ",
                "kernel fit's subspace, not of the refined directions; refit with ",
                "refine_bootstrap = TRUE (a refined fit per replicate) or with ",
                "method = \"kernel\" for the kernel fit's"), call. = FALSE)
  object$refined_bootstrap
}

# The refined fit at k is refined at k: its first k directions at a larger
# dimension are not it.
nested_directions.sdr_refined <- function(object) FALSE

# The candidate the fit chose, refitted on the fold's rows by its own
# procedure (refined_refit()): scored on the directions of all the rows,
# which have seen the response they would predict, the response model took
# smooths that predicted worse than the kernel fit's (UScrime of
# bench/prediction.R, n = 47, 20 repeats: 0.116 (SE 0.017) more of lm's
# error than the kernel fit, 0.003 (0.002) with the refit).  The chosen
# candidate's procedure alone is refitted, not the whole search (that
# would cost a refined fit per fold): in some folds it misses an index the
# search finds (3 of 5 folds of 80 rows of test-refined.R's periodic
# model), and the folds then underrate the refined directions (mtcars and
# rock of bench/prediction.R: 0.03 and 0.02 more of lm's error than the
# kernel fit).  The kernel fit's directions where they were chosen.
fold_fit_directions.sdr_refined <- function(object, problem, fitted, k) {
  chosen <- object$refinement[object$refinement$chosen, , drop = FALSE]
  if (chosen$stage == "none") return(NextMethod())
  refined_refit(problem$Z, problem$response, problem$target, fitted$fit$vectors, chosen,
                object$dimension, problem$control)[, seq_len(k), drop = FALSE]
}
