#!/usr/bin/env bash
# The whole over-the-air road on a simulated device (grown by later changes).
set -euo pipefail
build=${1:-build}
echo "demo: not yet assembled" >&2
