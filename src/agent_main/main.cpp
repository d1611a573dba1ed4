// The agent program; all of it is in the library.
#include "fota/agent.h"

int main(int argc, char** argv) {
    return wep_fota_reco_main(argc, argv);
}
