# The bench's ratios against their peers by the size of the pair or package.
# gnuplot -e "datafile='ratios.dat'; output='ratios.png'; blocks=N" chart.gp
set terminal pngcairo size 1200,750 noenhanced
set output output
set title "ours / peer by input size (median of alternating rounds; 1 = as fast or as large as the peer)"
set xlabel "size of the new file or package (MB)"
set ylabel "ratio"
set logscale x
set grid
set key outside right top
set yrange [0:*]
plot for [i=0:blocks-1] datafile index i using 1:2 with linespoints pointsize 1.2 title columnheader(1), \
     1 with lines dashtype 2 lc "black" notitle
