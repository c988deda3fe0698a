# Plot of the combined-limit study (gnuplot 5). Called by validation/run_combine.sh as
#   gnuplot -e "out='DIR'" validation/combine_plots.gp
set terminal pngcairo size 1100,650 font ",11"
set datafile separator "\t"
set datafile missing NaN
set grid lc rgb "#dddddd"
cov = out."/combine_coverage.tsv"
set output out."/combine_coverage.png"
set multiplot layout 1,2 title "Combined limits: coverage at cl 0.9, signal only, 4,000 experiments per point (error bars: 1 standard error)"
set logscale x
set xrange [2.2:140]
set yrange [0.78:1.01]
set xlabel "total expected signal"
set ylabel "coverage (share of limits >= true strength)"
set key bottom right
shares = "0.5/0.5 0.8/0.2 0.5/0.3/0.2"
set title "concatenate"
plot for [i=1:3] cov using ((strcol(1) eq word(shares, i) && $3 == 0.9 && strcol(4) eq "concatenate") ? $2 * (1 + 0.03 * (i - 2)) : NaN):6:7 \
       with yerrorlines pt 7 ps 0.8 title word(shares, i), \
     0.9 with lines dt 2 lc rgb "gray" notitle
set title "minimum"
plot for [i=1:3] cov using ((strcol(1) eq word(shares, i) && $3 == 0.9 && strcol(4) eq "minimum") ? $2 * (1 + 0.03 * (i - 2)) : NaN):6:7 \
       with yerrorlines pt 7 ps 0.8 title word(shares, i), \
     cov using ((strcol(1) eq "0.5/0.5" && $3 == 0.9 && strcol(4) eq "concatenate") ? $2 : NaN):9 \
       with linespoints dt 3 pt 6 lc rgb "black" title "best single set chosen after looking (0.5/0.5)", \
     0.9 with lines dt 2 lc rgb "gray" notitle
unset multiplot
