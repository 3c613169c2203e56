#!/usr/bin/env bash
# Installs what is needed, builds, and starts the server on the shipped
# Bin/Config/dev.conf and Bin/Scp tables.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh -DVANTOR_TESTS=OFF -DVANTOR_BENCH=OFF
cd Bin/Server
# Like the shipped WEBPort, the operator listener stays on loopback unless
# the caller names another address.
export VANTOR_GM_HOST=${VANTOR_GM_HOST:-127.0.0.1}
# The /dev/ API answers callers on this host only, and no web page a browser
# here shows (see the README's Security section).
export VANTOR_DEV_ALLOW=${VANTOR_DEV_ALLOW:-127.0.0.1,::1}
exec ./Vantor "$@"
