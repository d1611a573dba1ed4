#!/bin/sh
# The agent's modules form layers: a file of src/<module>/ may include the
# header of a module only from a lower layer (or its own). Keeps the folders
# free of include and call cycles. Headers of include/fota/ not listed below
# are shared records, constants and the image registry, open to every layer.
set -u
src=${1:?usage: module_layers.sh SOURCE_DIR}

layer_of_module() {
    case $1 in
        kvo_log_message) echo 0 ;;
        crypto) echo 0 ;;
        platform | io) echo 1 ;;
        kvo_file_package | flash | flag_store) echo 2 ;;
        patch) echo 3 ;;
        kvo_fota_dua) echo 4 ;;
        agent_main) echo 5 ;;
        *) echo unknown ;;
    esac
}

module_of_header() {
    case $1 in
        log.h) echo kvo_log_message ;;
        crypto.h) echo crypto ;;
        platform.h) echo platform ;;
        io.h) echo io ;;
        package.h) echo kvo_file_package ;;
        flash.h) echo flash ;;
        flag_store.h) echo flag_store ;;
        patch.h) echo patch ;;
        dua.h) echo kvo_fota_dua ;;
        agent.h) echo agent_main ;;
        *) echo shared ;;
    esac
}

status=0
for dir in "$src"/src/*/; do
    module=$(basename "$dir")
    layer=$(layer_of_module "$module")
    if [ "$layer" = unknown ]; then
        echo "src/$module: a module without a layer (add it to tests/lint/module_layers.sh)"
        status=1
        continue
    fi
    for file in "$dir"*; do
        for header in $(sed -n 's|^#include "fota/\([a-z_]*\.h\)".*|\1|p' "$file"); do
            owner=$(module_of_header "$header")
            [ "$owner" = shared ] && continue
            [ "$owner" = "$module" ] && continue
            if [ "$(layer_of_module "$owner")" -ge "$layer" ]; then
                echo "src/$module/$(basename "$file") includes fota/$header of $owner, not a lower layer"
                status=1
            fi
        done
    done
done
[ $status -eq 0 ] && echo "modules in layers"
exit $status
