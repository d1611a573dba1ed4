// Subcommands of the simulator's CLI that drive whole boots.
#pragma once

namespace sim {

// `fota-sim boot`, `fota-sim status`, `fota-sim diff`: argc/argv start at the
// subcommand's own arguments. Return the process exit status.
int boot_main(int argc, char** argv);
int status_main(int argc, char** argv);
int diff_main(int argc, char** argv);

}  // namespace sim
