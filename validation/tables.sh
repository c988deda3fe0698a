#!/usr/bin/env bash
# Markdown tables from the study's result tables: coverage (with the worst point) and strength.
#   validation/tables.sh RESULTS_DIR > tables.md
set -euo pipefail
dir=$1

echo "### Coverage"
echo
echo "coverage = share of experiments whose limit is at least the true mean; se = its binomial"
echo "standard error; z = (coverage - cl) / sqrt(cl (1 - cl) / trials)."
echo
awk -F'\t' 'NR == 1 { for (i = 1; i <= NF; i++) c[$i] = i; next }
  {
    key = $c["cl"] " / " $c["fmin_index"]
    if (!(key in seen)) { order[++nk] = key; seen[key] = 1 }
    z = $c["z"] + 0
    if (!(key in worst) || z < worstz[key]) { worst[key] = $0; worstz[key] = z }
    if (gz == "" || z < gz) { gz = z; gline = $0 }
    if (key == "0.900 / 1") rows[++nr] = $0
    tr = $c["trials"]
  }
  END {
    print "| mu | coverage | se | z | via batch | n >= 55 | limit > 54.5 | batch != engine | tool runs, max diff | mean limit | median limit | s |"
    print "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    for (i = 1; i <= nr; i++) {
      split(rows[i], f, "\t")
      printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s, %s | %s | %s | %s |\n", f[c["mu_true"]], f[c["coverage"]],
        f[c["se"]], f[c["z"]], f[c["batch_share"]], f[c["share_n55"]], f[c["share_above_54.5"]],
        f[c["batch_diff_share"]], f[c["tool_runs"]], f[c["tool_max_diff"]], f[c["mean_limit"]], f[c["median_limit"]], f[c["seconds"]]
    }
    print ""
    print "Worst point of each setting (cl / fmin index), trials " tr " per point:"
    print ""
    print "| cl / fmin index | worst mu | coverage | se | z |"
    print "|---|---:|---:|---:|---:|"
    for (k = 1; k <= nk; k++) {
      split(worst[order[k]], f, "\t")
      printf "| %s | %s | %s | %s | %s |\n", order[k], f[c["mu_true"]], f[c["coverage"]], f[c["se"]], f[c["z"]]
    }
    split(gline, f, "\t")
    print ""
    printf "Worst point overall: cl %s, fmin index %s, mu %s: coverage %s +- %s (z = %s).\n",
      f[c["cl"]], f[c["fmin_index"]], f[c["mu_true"]], f[c["coverage"]], f[c["se"]], f[c["z"]]
  }' "$dir/coverage.tsv"

echo
echo "Coverage of every setting (columns: cl / fmin index; entries: coverage and z):"
echo
awk -F'\t' 'NR == 1 { for (i = 1; i <= NF; i++) c[$i] = i; next }
  {
    key = $c["cl"] "/" $c["fmin_index"]; mu = $c["mu_true"]
    if (!(key in ks)) { kord[++nk] = key; ks[key] = 1 }
    if (!(mu in ms)) { mord[++nm] = mu; ms[mu] = 1 }
    v[key, mu] = sprintf("%.4f (%s)", $c["coverage"], $c["z"])
  }
  END {
    printf "| mu |"; for (k = 1; k <= nk; k++) printf " %s |", kord[k]; print ""
    printf "|---:|"; for (k = 1; k <= nk; k++) printf "---:|"; print ""
    for (i = 1; i <= nm; i++) {
      printf "| %s |", mord[i]
      for (k = 1; k <= nk; k++) printf " %s |", v[kord[k], mord[i]]
      print ""
    }
  }' "$dir/coverage.tsv"

echo
echo "### Strength (90 % limits; mean +- se, median +- half-width of its rank band)"
echo
awk -F'\t' 'NR == 1 { for (i = 1; i <= NF; i++) c[$i] = i;
    print "| background | mu_b | mu_s | optimum interval mean | median | Poisson mean | median | largest gap mean | median | best mean | best median |"
    print "|---|---:|---:|---:|---:|---:|---:|---:|---:|---|---|"; next }
  { printf "| %s | %s | %s | %.3f +- %.3f | %.3f +- %.3f | %.3f +- %.3f | %.3f +- %.3f | %.3f +- %.3f | %.3f +- %.3f | %s | %s |\n",
      $c["background"], $c["mu_b"], $c["mu_s"], $c["oi_mean"], $c["oi_se"], $c["oi_median"], $c["oi_se_median"],
      $c["poisson_mean"], $c["poisson_se"], $c["poisson_median"], $c["poisson_se_median"],
      $c["gap_mean"], $c["gap_se"], $c["gap_median"], $c["gap_se_median"], $c["best_mean"], $c["best_median"] }' \
  "$dir/strength.tsv"
echo
echo "Coverage of the true signal mean in the same experiments (optimum interval / Poisson / largest gap):"
echo
awk -F'\t' 'NR == 1 { for (i = 1; i <= NF; i++) c[$i] = i;
    print "| background | mu_b | mu_s | optimum interval | Poisson | largest gap |"; print "|---|---:|---:|---:|---:|---:|"; next }
  { printf "| %s | %s | %s | %s | %s | %s |\n", $c["background"], $c["mu_b"], $c["mu_s"], $c["oi_coverage"],
      $c["poisson_coverage"], $c["gap_coverage"] }' "$dir/strength.tsv"
