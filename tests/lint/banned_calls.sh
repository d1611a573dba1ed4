#!/bin/sh
# The agent's sources use no unbounded string calls, and start other programs
# only through src/platform/program_runner.cpp (run_shell for the fixed command lines,
# run_argv for commands that carry paths from the package).
set -u
src=${1:?usage: banned_calls.sh SOURCE_DIR}
status=0
unbounded=$(grep -rn -E '\b(strcpy|strcat|sprintf|vsprintf|gets)[[:space:]]*\(' "$src/src" "$src/include")
if [ -n "$unbounded" ]; then
    echo "unbounded string calls (use the bounded forms):"
    echo "$unbounded"
    status=1
fi
spawning=$(grep -rn -E '\b(system|popen|execl|execlp|execle|execv|execvp|execve|posix_spawn|posix_spawnp)[[:space:]]*\(' \
    "$src/src" "$src/include" | grep -v '^'"$src"'/src/platform/program_runner.cpp:' | grep -v '^'"$src"'/include/fota/platform.h:')
if [ -n "$spawning" ]; then
    echo "programs started outside src/platform/program_runner.cpp:"
    echo "$spawning"
    status=1
fi
[ $status -eq 0 ] && echo "no banned calls"
exit $status
