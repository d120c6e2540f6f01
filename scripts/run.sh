#!/usr/bin/env bash
# Builds the gateway and starts the Receptor edition in a fresh working directory.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
work=$(mktemp -d /tmp/vek-receptor-XXXXXX)
echo "Working directory: $work"
cd "$work"
exec "$OLDPWD/build/vek-receptor"
