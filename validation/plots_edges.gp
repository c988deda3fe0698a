# Plots of validation/run_edges.sh (gnuplot 5):
#   gnuplot -e "out='DIR'" validation/plots_edges.gp
set terminal pngcairo size 1000,650 font ",11"
set datafile separator "\t"
set key autotitle columnhead
set grid lc rgb "#dddddd"

# ---- Large means: share of experiments that the test at the true mean keeps ----
# critical_large.tsv: mu_true fmin_index cl trials direct lookup level se z
set output out."/coverage_large.png"
set logscale x
set xrange [14000:200000]
set yrange [0.76:0.97]
set xlabel "true mean"
set ylabel "coverage (share with CMax <= CMaxinf at the true mean)"
set title "Coverage at large means, cl 0.8 / 0.9 / 0.95, fmin index 1, 4, 7 (error bars: 1 standard error)"
set key outside right top
set xtics ("20,000" 20000, "50,000" 50000, "100,000" 100000, "145,000" 145000)
d = out."/critical_large.tsv"
sh(j) = j == 1 ? 0.97 : (j == 4 ? 1.0 : 1.03)
plot for [cl in "0.800 0.900 0.950"] for [j in "1 4 7"] \
       d using ((strcol(3) eq cl && $2 == j+0) ? $1 * sh(j+0) : NaN):7:8 with yerrorlines pt 7 ps 0.8 \
       title "cl ".cl." fmin index ".j, \
     0.8 with lines dt 2 lc rgb "gray" notitle, 0.9 with lines dt 2 lc rgb "gray" notitle, \
     0.95 with lines dt 2 lc rgb "gray" notitle

# ---- The finite-mean boundary ----
set output out."/coverage_boundary.png"
unset logscale x
set xtics autofreq
set key inside bottom right
set xrange [49:61]
set yrange [0.78:0.97]
set xlabel "true mean"
set ylabel "coverage (share of limits >= true mean)"
set title "Coverage across the finite-mean boundary 54.5 (dotted), fmin index 1"
b = out."/coverage_boundary.tsv"
set arrow from 54.5, graph 0 to 54.5, graph 1 nohead dt 3 lc rgb "black"
plot for [cl in "0.800 0.900 0.950"] \
       b using ((strcol(1) eq cl) ? $3 : NaN):6:7 with yerrorlines pt 7 ps 0.8 title "cl ".cl, \
     0.8 with lines dt 2 lc rgb "gray" notitle, 0.9 with lines dt 2 lc rgb "gray" notitle, \
     0.95 with lines dt 2 lc rgb "gray" notitle
