#!/usr/bin/env bash
# Sets up the machine, builds, and runs a program against the local sandbox service.
#   bash scripts/run.sh            paydemo_object
#   bash scripts/run.sh direct     paydemo_direct
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default
echo "run: the sandbox and the windows are not built yet"
exit 1
