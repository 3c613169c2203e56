#!/usr/bin/env bash
# Installs the Debian packages needed to build, run and test the server.
# Packages already present are skipped.
set -euo pipefail
PKGS=(build-essential cmake pkg-config
      libboost-dev libboost-program-options-dev
      libprotobuf-dev protobuf-compiler
      nlohmann-json3-dev libspdlog-dev libfmt-dev
      libcurl4-openssl-dev libssl-dev zlib1g-dev
      libmariadb-dev
      libgtest-dev libgmock-dev libbenchmark-dev)
if [ "${1:-}" = "--test" ]; then
  # The metrics test reads the page with the reference client's parser.
  PKGS+=(mariadb-server python3 python3-prometheus-client chromium)
  # The gateway test runs two servers behind HAProxy.
  PKGS+=(haproxy)
  # The browser test runs on Node.js with npm; a Node.js installed otherwise
  # (which brings its own npm) is kept.
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then PKGS+=(nodejs npm); fi
fi
# Only the fuzzing command needs clang and its libFuzzer runtime.
if [ "${1:-}" = "--fuzz" ]; then
  PKGS+=(clang libclang-rt-14-dev)
fi
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
