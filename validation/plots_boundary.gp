# Coverage just below the finite-mean boundary (validation/results/boundary_overcoverage.tsv,
# made by boundary_study): gnuplot -e "dir='validation/results'" validation/plots_boundary.gp
if (!exists("dir")) dir = 'validation/results'
set terminal pngcairo size 900,560 font ",11"
set output dir.'/boundary_overcoverage.png'
set datafile separator "\t"
set key bottom left box opaque
set xlabel "true mean"
set ylabel "coverage (cl 0.9, fmin index 1)"
set yrange [0.875:0.93]
set grid
set arrow from 54.5, graph 0 to 54.5, graph 1 nohead dt 2 lc rgb "gray40"
set label "54.5: finite-mean tables | large-mean tables" at 54.6, 0.927 font ",9"
f(x) = 0.9
plot dir.'/boundary_overcoverage.tsv' every ::1 using 1:3:4 with yerrorlines lw 2 pt 7 title "last crossing (default)", \
     '' every ::1 using ($1+0.06):5:6 with yerrorlines lw 2 pt 5 title "specified root choice (main root)", \
     '' every ::1 using ($1-0.06):7:8 with yerrorlines lw 2 pt 9 title "not excluded at the true mean (the statistic alone)", \
     f(x) with lines dt 3 lc rgb "black" title "0.9"
