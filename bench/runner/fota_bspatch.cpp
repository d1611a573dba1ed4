// The applier alone as a program, linked like the agent (the fota library and
// the C and C++ runtimes only), so a benchmark against another bspatch program
// pays the same start-up as the device's agent does:
//   fota_bspatch OLD NEW PATCH       (no arguments: start and exit)
#include "fota/patch.h"

int main(int argc, char** argv) {
    if (argc == 1) return 0;
    if (argc != 4) return 2;
    return wep_fota_applypatch(argv[1], argv[2], argv[3]) == 0 ? 0 : 1;
}
