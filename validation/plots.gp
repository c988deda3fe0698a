# Plots of the validation study (gnuplot 5). Called by validation/run.sh as
#   gnuplot -e "out='DIR'; raw='DIR'; trials=N" validation/plots.gp
set terminal pngcairo size 1000,650 font ",11"
set datafile separator "\t"
set key autotitle columnhead
set grid lc rgb "#dddddd"
cov = out."/coverage.tsv"

# ---- Coverage against the true mean, three confidence levels (fmin index 1) ----
set output out."/coverage_cl.png"
set logscale x
set xrange [0.8:1300]
set yrange [0.75:1.01]
set xlabel "true mean"
set ylabel "coverage (share of limits >= true mean)"
set title sprintf("Coverage, fmin index 1, %d experiments per point (error bars: 1 standard error)", trials)
set key bottom right
plot for [cl in "0.800 0.900 0.950"] \
       cov using ((strcol(1) eq cl && $2 == 1) ? $3 : NaN):6:7 with yerrorlines pt 7 ps 0.8 title "cl ".cl, \
     0.8 with lines dt 2 lc rgb "gray" notitle, 0.9 with lines dt 2 lc rgb "gray" notitle, \
     0.95 with lines dt 2 lc rgb "gray" notitle

# ---- Coverage with the seven minimum fractions (cl 0.9) ----
set output out."/coverage_fmin.png"
set yrange [0.85:1.005]
set title sprintf("Coverage at cl 0.9 for each minimum interval fraction, %d experiments per point", trials)
fm(j) = word("0 0.01 0.02 0.05 0.1 0.2 0.5", j)
plot for [j=1:7] cov using ((strcol(1) eq "0.900" && $2 == j) ? $3 * (1 + 0.012 * (j - 4)) : NaN):6:7 \
       with yerrorlines pt 7 ps 0.6 title "fmin ".fm(j), \
     0.9 with lines dt 2 lc rgb "gray" notitle

# ---- Distribution of the limits at five true means (limit / true mean) ----
# Distribution functions: their height at 1 is the share of limits below the true mean, 1 - coverage.
set output out."/limit_distributions.png"
unset logscale x
set xrange [0.4:3.5]
set yrange [0:1]
set xlabel "90 % limit / true mean"
set ylabel "share of experiments with a smaller limit"
set title sprintf("Optimum interval limits, cl 0.9, signal only (%d experiments each; dashed: 1 and 0.1)", trials)
set key bottom right
set arrow 1 from 1, graph 0 to 1, graph 1 nohead dt 2 lc rgb "gray"
set arrow 2 from graph 0, first 0.1 to graph 1, first 0.1 nohead dt 2 lc rgb "gray"
plot for [m in "2 5 20 100 1000"] raw."/limits.tsv" \
       using (column(1) == m ? $2 / $1 : NaN):(1.0 / trials) smooth cumulative \
       with steps lw 1.5 title "true mean ".m
unset arrow 1
unset arrow 2

# ---- Limit distributions of the three methods in four scenarios ----
set output out."/strength_distributions.png"
set terminal pngcairo size 1200,900 font ",10"
set output out."/strength_distributions.png"
set multiplot layout 2,2 title sprintf("Distribution functions of the 90 %% limits of the three methods (%d experiments per scenario; title: background shape : background mean : signal mean)", trials)
sc = "none:0:5 uniform:10:0 exponential:10:0 exponential:10:5"
do for [i=1:4] {
  s = word(sc, i)
  set title s
  set xrange [0:40]
  set yrange [0:1]
  set xlabel "90 % limit on the signal mean"
  set ylabel "share of experiments with a smaller limit"
  set key bottom right
  plot for [k=2:4] raw."/strength_limits.tsv" using ((strcol(1) eq s) ? column(k) : NaN):(1.0 / trials) \
         smooth cumulative with steps lw 1.5 title word("x optimum-interval Poisson largest-gap", k)
}
unset multiplot

# ---- Mean limits against the background mean ----
set terminal pngcairo size 1200,500 font ",10"
set output out."/strength_background.png"
set yrange [*:*]
set autoscale y
str = out."/strength.tsv"
set multiplot layout 1,2 title "Mean 90 % limits with an unknown background (error bars: 1 standard error)"
set xrange [0.8:25]
set logscale x
set xlabel "background mean"
set ylabel "mean limit on the signal mean"
set key top left
do for [s in "0 5"] {
  set title "true signal mean ".s
  plot for [i=1:2] for [k=0:2] str \
         using ((strcol(1) eq word("uniform[0,0.2] exp(-x/0.1)", i) && $3 == s) ? $2 : NaN):(column(5 + 5 * k)):(column(6 + 5 * k)) \
         with yerrorlines pt 5 + i dt i lc (k + 1) \
         title word("optimum-interval Poisson largest-gap", k + 1)." ".word("uniform[0,0.2] exp(-x/0.1)", i)
}
unset multiplot

# ---- Critical values CMaxinf(cl, fmin, mu) from the tables ----
set terminal pngcairo size 1200,500 font ",10"
set output out."/critical_values.png"
crit = out."/critical.tsv"
set multiplot layout 1,2 title "Critical values of CMax as the lookups give them"
set logscale x
set xrange [1:2000]
set yrange [0.78:1.0]
set xlabel "mean"
set ylabel "critical value"
set key bottom right
set title "fmin index 1; dotted: P(N > k), k = 1..5"
plot crit using 1:2 with lines lw 1.5 title "cl 0.8", crit using 1:9 with lines lw 1.5 title "cl 0.9", \
     crit using 1:16 with lines lw 1.5 title "cl 0.95", \
     for [k=1:5] crit using 1:(column(23 + k)) with lines dt 3 lc rgb "gray" notitle
set title "cl 0.9, the seven minimum fractions"
plot for [j=1:7] crit using 1:(column(8 + j)) with lines lw 1.2 title "fmin ".fm(j)
unset multiplot

# ---- The low-mean sawtooth: critical values at cl 0.9 against the atoms P(N > k) ----
set terminal pngcairo size 1000,600 font ",11"
set output out."/critical_values_low.png"
unset logscale x
set xrange [1:16]
set yrange [0.88:1.0]
set title "Critical value at cl 0.9, fmin index 1, means 1 .. 16, with the atoms P(N > k), k = 0 .. 5"
set key bottom right
plot crit using 1:9 with lines lw 2 title "CMaxinf(0.9, 1, mu)", \
     for [k=0:5] crit using 1:(column(22 + k + 1)) with lines dt 3 title sprintf("P(N > %d)", k)
