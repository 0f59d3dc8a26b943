#!/usr/bin/env bash
# Writes the built tools' --help texts into their copies in docs/ (the blocks after a line
# <!-- help: TOOL -->), which the test suite holds to the tools' output.
#
#   tools/update-docs.sh [BUILD_DIR]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
for doc in docs/quorvanta-mcmc.md docs/quorvanta-simulate.md docs/quorvanta-summarize.md; do
  cmake -DDOC="$doc" -DTOOLS="$build" -DUPDATE=ON -P tests/docs/HelpBlocks.cmake
done
