// Placeholder until the boot model lands.
#include <cstdio>

#include "boot_cli.h"

namespace sim {

static int not_yet() {
    std::fprintf(stderr, "fota-sim: not yet available\n");
    return 2;
}

int boot_main(int, char**) { return not_yet(); }
int status_main(int, char**) { return not_yet(); }
int diff_main(int, char**) { return not_yet(); }

}  // namespace sim
