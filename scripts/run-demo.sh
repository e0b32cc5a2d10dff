#!/usr/bin/env bash
# Installs what is missing, builds, prepares the demo home folder ./demo (once) and runs the
# service in the foreground on it (port 15432). Stop it with Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh default
home=${VELMORA_DEMO_HOME:-$PWD/demo}
scripts/make-demo-home.sh "$home"
exec build/bin/velmora3 --home "$home"
