# One composite as independent tasks on subsets of the rows.
#
# n^2 M is a sum over ordered pairs (i, j) of a term of points i and j alone
# (the theta I term included).  Cut the rows into m blocks and take as
# unions the lines of the projective plane of prime order q, m = q^2 + q + 1:
# every two blocks lie together on exactly one line, every block on q + 1
# lines.  A composite call on the rows of a union U gives |U|^2 M_U, its sum
# over the pairs inside U, so a pair from two blocks is counted once over the
# unions, and a pair inside one block (a point with itself included) q + 1
# times; taking the blocks away q times each leaves
#   n^2 M = sum_U |U|^2 M_U - q sum_B |B|^2 M_B.
# Each task is one call of the compiled routine, so the tasks keep its
# accuracy, interrupt checks and O(|U| d) memory.

#' @importFrom progressr progressor
#' @importFrom future nbrOfWorkers
NULL

# Blocks of rows: row i goes to block (i - 1) mod m + 1.  Each block is then
# a systematic sample of the rows, and when the rows come sorted (by y, by
# time) each partial sum is of the size of the whole, so the combination
# below cancels little.  The sizes differ by one at most.
block_rows <- function(n, m) split(seq_len(n), (seq_len(n) - 1L) %% m)

# The lines of the projective plane of prime order q over GF(q): its points
# are the m nonzero vectors of GF(q)^3 up to scale (first nonzero entry 1),
# the lines are the same vectors, and point p lies on line l when p . l = 0
# (mod q).  Returns the m lines, each the indices of its q + 1 points.
plane_lines <- function(q) {
  g <- 0:(q - 1)
  points <- rbind(as.matrix(expand.grid(c = g, b = g, a = 1))[, 3:1],
                  cbind(0, 1, g), c(0, 0, 1))
  on_line <- (points %*% t(points)) %% q == 0
  lapply(seq_len(nrow(points)), function(l) which(on_line[, l]))
}

# The 2m tasks of a composite on n rows cut into m blocks: the m unions,
# then the m blocks; each with its blocks, its weight in the combination
# (|U|^2, or -q |B|^2), its number of rows and a label for messages.
composite_tasks <- function(rows, m) {
  q <- plane_order(m)
  members <- c(plane_lines(q), as.list(seq_len(m)))
  sizes <- vapply(members, function(b) sum(lengths(rows[b])), 0)
  what <- c(vapply(members[seq_len(m)], function(b)
                     paste0("union of blocks ", paste(b, collapse = ", ")), character(1)),
            paste("block", seq_len(m)))
  lapply(seq_along(members), function(i)
    list(blocks = members[[i]], weight = sizes[i]^2 * if (i <= m) 1 else -q, size = sizes[i],
         label = sprintf("task %d of %d (%s, %d rows)", i, 2L * m, what[i], sizes[i])))
}

# What a worker is sent for its share of the tasks: the rows of the blocks
# they use, each block once, and the tasks with their blocks numbered
# within the share.
share_data <- function(X, y, rows, tasks, label) {
  used <- sort(unique(unlist(lapply(tasks, `[[`, "blocks"))))
  list(X = lapply(rows[used], function(r) X[r, , drop = FALSE]),
       y = lapply(rows[used], function(r) y[r]),
       tasks = lapply(tasks, function(task) list(blocks = match(task$blocks, used),
                                                 label = task$label)),
       label = label)
}

# One task, as it runs on a worker: the compiled composite on the rows of
# its blocks, block after block, then one step of the progressor.  A
# failure becomes an error of class quorvale_task_error that names the task.
run_composite_task <- function(task, share, routine, theta, theta_y, progress) {
  M <- tryCatch({
    X <- do.call(rbind, share$X[task$blocks])
    y <- unlist(share$y[task$blocks])
    composite_call(routine, X, y, theta, theta_y, matrix(0, ncol(X), ncol(X)))
  }, error = function(e) stop(task_error(task$label, conditionMessage(e))))
  progress()
  M
}

task_error <- function(label, why)
  structure(class = c("quorvale_task_error", "error", "condition"),
            list(message = sprintf("%s failed: %s", label, why), call = NULL))

# The tasks of one share, in its order, on a worker.
run_share <- function(share, routine, theta, theta_y, progress)
  lapply(share$tasks, run_composite_task, share, routine, theta, theta_y, progress)

# The function mapped over the shares.  Its environment is the base
# namespace, so that a future carries this function, its share and the
# scalars, nothing of the caller's; and the worker loads the package itself,
# so that a worker that cannot load it fails in the name of its tasks.
share_runner <- function(share, routine, theta, theta_y, progress) {
  run <- tryCatch(get("run_share", envir = asNamespace("quorvale")),
                  error = function(e)
                    stop(structure(class = c("quorvale_task_error", "error", "condition"),
                                   list(message = sprintf("%s failed: %s", share$label,
                                                          conditionMessage(e)),
                                        call = NULL))))
  run(share, routine, theta, theta_y, progress)
}
environment(share_runner) <- baseenv()

# Tasks of the given costs dealt to at most `workers` shares, the largest
# task first, each to the share with the least work so far (ties: the first
# task, the first share).  Returns the task indices of each share, in the
# order they run.  Infinite workers: one share per task.
share_tasks <- function(costs, workers) {
  shares <- min(workers, length(costs))
  load <- numeric(shares)
  owner <- integer(length(costs))
  by_cost <- order(-costs)
  for (i in by_cost) {
    s <- which.min(load)
    owner[i] <- s
    load[s] <- load[s] + costs[i]
  }
  lapply(seq_len(shares), function(s) by_cost[owner[by_cost] == s])
}

describe_share <- function(tasks, total) {
  if (length(tasks) == 1L) return(sprintf("task %d of %d", tasks, total))
  sprintf("tasks %s of %d (one worker's share)", paste(sort(tasks), collapse = ", "), total)
}

# The composite by tasks through future_map(): as many futures as the work
# pays for (future_count(): at most one per worker, fewer where each future
# costs the caller much, as on a batch scheduler), each with a share of the
# tasks dealt out by their cost (|rows|^2), so that the unions, which carry
# nearly all the work, spread over the futures and the small blocks fill the
# gaps, with one round trip per future.  The plan decides
# only where the tasks run; the result is combined from their values in task
# order, so it does not depend on the plan or the number of workers.
blocked_composite <- function(routine, X, y, theta, theta_y, blocks, progress = TRUE) {
  M <- result_matrix(X)
  dimnames(X) <- NULL
  rows <- block_rows(nrow(X), blocks)
  tasks <- composite_tasks(rows, blocks)
  weights <- vapply(tasks, `[[`, 0, "weight")
  sizes <- vapply(tasks, `[[`, 0, "size")
  futures <- future_count(sum(composite_seconds(sizes, ncol(X))), length(tasks))
  shares <- share_tasks(sizes^2, futures)
  work <- lapply(shares, function(s)
    share_data(X, y, rows, tasks[s], describe_share(s, length(tasks))))
  progress <- if (progress) progressor(steps = length(tasks)) else no_progress
  done <- tryCatch(
    future_map(work, share_runner, routine = routine, theta = theta, theta_y = theta_y,
               progress = progress, chunks = length(work), label = "quorvale-share-%d"),
    error = function(e) {
      if (inherits(e, "quorvale_task_error")) stop(e)
      # A worker that died or could not start: the future's label, in the
      # message, gives the share.
      why <- conditionMessage(e)
      s <- regmatches(why, regexpr("quorvale-share-[0-9]+", why))
      s <- if (length(s)) as.integer(sub("quorvale-share-", "", s)) else NA
      stop(task_error(if (is.na(s)) sprintf("a share of the %d tasks", length(tasks))
                      else work[[s]]$label, why))
    })
  parts <- vector("list", length(tasks))
  parts[unlist(shares)] <- unlist(done, recursive = FALSE)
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
  scaled <- 134217729 * a   # 2^27 + 1
  hi <- scaled - (scaled - a)
  list(hi = hi, lo = a - hi)
}

two_prod <- function(a, b) {
  p <- a * b
  sa <- dekker_split(a)
  sb <- dekker_split(b)
  list(hi = p, lo = ((sa$hi * sb$hi - p) + sa$hi * sb$lo + sa$lo * sb$hi) + sa$lo * sb$lo)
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
  for (i in seq_along(parts)) {
    p <- two_prod(weights[i], as.vector(parts[[i]]))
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
