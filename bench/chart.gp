# The bench's ratios against their peers by the size of the pair or package.
# gnuplot -e "datafile='ratios.dat'; output='ratios.png'; blocks=N" chart.gp
set terminal pngcairo size 1200,750 noenhanced
set output output
set title "ours / peer by input size (median of the per-round ratios; 1 = as fast or as large as the peer)"
set xlabel "size of the new file or package (MB)"
set ylabel "ratio (log scale)"
set logscale xy
set grid
set key outside right top
set yrange [0.1:*]
set ytics (0.1, 0.2, 0.3, 0.5, 0.6, 0.85, 1, 1.5, 2, 3, 5, 10, 20)
plot for [i=0:blocks-1] datafile index i using 1:2 with linespoints pointsize 1.2 title columnheader(1), \
     1 with lines dashtype 2 lc "black" notitle
