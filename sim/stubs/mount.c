/* The sandbox cannot mount; record what was asked and succeed. */
#include "sim_trace.h"

int main(int argc, char** argv) {
    char line[2048] = "mount";
    for (int i = 1; i < argc; ++i) sim_trace_arg(line, sizeof line, argv[i]);
    sim_trace_line(line);
    return 0;
}
