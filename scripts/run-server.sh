#!/usr/bin/env bash
# Installs what is missing, builds and starts MyrtaskServerUI.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-dependencies.sh
BUILD_TARGETS="MyrtaskServerUI Vorkast" scripts/build.sh
exec "${BUILD_DIR:-build}/bin/MyrtaskServerUI" "$@"
