# One composite as independent tasks on subsets of the rows.
#
# n^2 M is a sum over ordered pairs (i, j) of a term of points i and j alone
# (the theta I shift included).  Cut the rows into k blocks and take as
# unions the lines of the projective plane of prime order q, k = q^2 + q + 1:
# every two blocks lie together on exactly one line, every block on q + 1
# lines.  A composite call on the rows of a union U gives |U|^2 M_U, its sum
# over the pairs inside U, so a pair from two blocks is counted once over the
# unions, and a pair inside one block (a point with itself included) q + 1
# times; taking the blocks away q times each leaves
#   n^2 M = sum_U |U|^2 M_U - q sum_B |B|^2 M_B.
# Each task is one call of the compiled routine, so the tasks keep its
# accuracy, interrupt checks and O(|U| d) memory.

#' @importFrom future.apply future_lapply
#' @importFrom progressr progressor
NULL

# Blocks of rows: row i goes to block (i - 1) mod k + 1.  Each block is then
# a systematic sample of the rows, and when the rows come sorted (by y, by
# time) each partial sum is of the size of the whole, so the combination
# below cancels little.  The sizes differ by one at most.
block_rows <- function(n, k) split(seq_len(n), (seq_len(n) - 1L) %% k)

# The lines of the projective plane of prime order q over GF(q): its points
# are the k nonzero vectors of GF(q)^3 up to scale (first nonzero entry 1),
# the lines are the same vectors, and point p lies on line l when p . l = 0
# (mod q).  Returns the k lines, each the indices of its q + 1 points.
plane_lines <- function(q) {
  g <- 0:(q - 1)
  points <- rbind(as.matrix(expand.grid(c = g, b = g, a = 1))[, 3:1],
                  cbind(0, 1, g), c(0, 0, 1))
  on_line <- (points %*% t(points)) %% q == 0
  lapply(seq_len(nrow(points)), function(l) which(on_line[, l]))
}

# The tasks of a composite on the rows of X (no dimnames) and y, cut into k
# blocks: the k unions first (the larger calls, so that they start first),
# then the k blocks; each with its rows, its weight in the combination
# (|U|^2, or -q |B|^2) and a label for messages.
composite_tasks <- function(X, y, k) {
  q <- plane_order(k)
  blocks <- block_rows(nrow(X), k)
  lines <- plane_lines(q)
  groups <- c(lapply(lines, function(l) sort(unlist(blocks[l], use.names = FALSE))),
              unname(blocks))
  weights <- lengths(groups)^2 * rep(c(1, -q), each = k)
  what <- c(vapply(lines, function(l) paste0("union of blocks ", paste(l, collapse = ", ")),
                   character(1)),
            paste("block", seq_len(k)))
  lapply(seq_along(groups), function(t) {
    rows <- groups[[t]]
    list(X = X[rows, , drop = FALSE], y = y[rows], weight = weights[t],
         label = sprintf("task %d of %d (%s, %d rows)", t, 2L * k, what[t], length(rows)))
  })
}

# One task, as it runs on a worker: the compiled composite on the task's
# rows, then one step of the progressor.  A failure becomes an error of
# class quorvale_task_error that names the task.
run_composite_task <- function(task, routine, theta, theta_y, progress) {
  M <- tryCatch(
    composite_call(routine, task$X, task$y, theta, theta_y, matrix(0, ncol(task$X), ncol(task$X))),
    error = function(e) stop(task_error(task$label, conditionMessage(e))))
  progress()
  M
}

task_error <- function(label, why)
  structure(class = c("quorvale_task_error", "error", "condition"),
            list(message = sprintf("%s failed: %s", label, why), call = NULL))

# The function mapped over the tasks.  Its environment is the base
# namespace, so that a future carries this function, its task and the
# scalars, nothing of the caller's; and the worker loads the package itself,
# so that a worker that cannot load it fails in the task's name.
task_runner <- function(task, routine, theta, theta_y, progress) {
  run <- tryCatch(get("run_composite_task", envir = asNamespace("quorvale")),
                  error = function(e)
                    stop(structure(class = c("quorvale_task_error", "error", "condition"),
                                   list(message = sprintf("%s failed: %s", task$label,
                                                          conditionMessage(e)),
                                        call = NULL))))
  run(task, routine, theta, theta_y, progress)
}
environment(task_runner) <- baseenv()

# The composite by tasks through future.apply.  One future per task (so a
# worker that dies is traced to its task), created in task order: the
# unions go out first and the small blocks fill the gaps.  The plan decides
# only where the tasks run; the result depends on their values alone.
blocked_composite <- function(routine, X, y, theta, theta_y, k) {
  M <- result_matrix(X)
  dimnames(X) <- NULL
  tasks <- composite_tasks(X, y, k)
  labels <- vapply(tasks, `[[`, "", "label")
  weights <- vapply(tasks, `[[`, 0, "weight")
  progress <- progressor(steps = length(tasks))
  parts <- tryCatch(
    future_lapply(lapply(tasks, `[`, c("X", "y", "label")), task_runner,
                                routine = routine, theta = theta, theta_y = theta_y,
                                progress = progress, future.chunk.size = 1L,
                                future.seed = NULL, future.label = "quorvale-task-%d"),
    error = function(e) {
      if (inherits(e, "quorvale_task_error")) stop(e)
      # A worker that died or could not start the task: the future's label
      # (in the message) gives the task.
      t <- regmatches(conditionMessage(e), regexpr("quorvale-task-[0-9]+", conditionMessage(e)))
      t <- if (length(t)) as.integer(sub("quorvale-task-", "", t)) else NA
      stop(task_error(if (is.na(t)) sprintf("a task of %d", length(tasks)) else labels[t],
                      conditionMessage(e)))
    })
  M[] <- combine_parts(parts, weights, nrow(X))
  M
}

## The combination ----------------------------------------------------------
# sum_t w_t M_t / n^2 over the 2k parts in task order, carried in double-
# double: each product w_t M_t exactly (Dekker), each addition with its
# error (Knuth's two-sum), the errors summed apart; then divided by n twice
# with the remainder kept, and rounded once.  The sum is as accurate as in
# twice the precision, so the result is within half a unit of the combined
# parts, whose own errors (each part rounded to its largest entry) are what
# remains.  R's arithmetic is IEEE double, one operation at a time, without
# fused multiply-adds, which the error-free steps rely on.

two_sum <- function(a, b) {
  s <- a + b
  bb <- s - a
  list(hi = s, lo = (a - (s - bb)) + (b - bb))
}

dekker_split <- function(a) {
  c <- 134217729 * a   # 2^27 + 1
  hi <- c - (c - a)
  list(hi = hi, lo = a - hi)
}

two_prod <- function(a, b) {
  p <- a * b
  as <- dekker_split(a)
  bs <- dekker_split(b)
  list(hi = p, lo = ((as$hi * bs$hi - p) + as$hi * bs$lo + as$lo * bs$hi) + as$lo * bs$lo)
}

# (hi + lo) / b as a double-double.
dd_divide <- function(hi, lo, b) {
  q1 <- hi / b
  p <- two_prod(q1, b)
  q2 <- (((hi - p$hi) - p$lo) + lo) / b
  s <- q1 + q2
  list(hi = s, lo = q2 - (s - q1))
}

combine_parts <- function(parts, weights, n) {
  hi <- 0
  lo <- 0
  for (t in seq_along(parts)) {
    p <- two_prod(weights[t], as.vector(parts[[t]]))
    s <- two_sum(hi, p$hi)
    hi <- s$hi
    lo <- lo + (s$lo + p$lo)
  }
  r <- dd_divide(hi, lo, n)
  r <- dd_divide(r$hi, r$lo, n)
  # Where a part is infinite or NaN the error terms are NaN: there the plain
  # sum says what IEEE arithmetic gives.
  bad <- !is.finite(r$hi)
  if (any(bad)) {
    plain <- Reduce(`+`, Map(`*`, weights, lapply(parts, as.vector))) / n / n
    r$hi[bad] <- plain[bad]
  }
  r$hi
}
