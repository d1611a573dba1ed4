/* Stands in for every reboot/poweroff/halt command inside the sandbox. Like
 * the device's command it returns at once; the reboot itself comes when the
 * simulator ends the device (see the shim's sleep). */
#include <stdio.h>
#include <string.h>

#include "sim_trace.h"

static int reboot_comes(void) {
    FILE* f = fopen(SIM_CONFIG_PATH, "r");
    char line[256];
    int comes = 1;
    if (!f) return 1;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "reboot_comes=", 13) == 0) comes = line[13] != '0';
    fclose(f);
    return comes;
}

int main(int argc, char** argv) {
    char line[1024] = "reboot";
    const char* name = strrchr(argv[0], '/');
    name = name ? name + 1 : argv[0];
    if (strcmp(name, "reboot") != 0) sim_trace_arg(line, sizeof line, name);
    for (int i = 1; i < argc; ++i) sim_trace_arg(line, sizeof line, argv[i]);
    if (reboot_comes()) {
        sim_touch(SIM_REBOOT_MARKER, "requested\n");
    } else {
        sim_trace_arg(line, sizeof line, "not-coming");
    }
    sim_trace_line(line);
    return 0;
}
