#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# Sourced by scripts/run (the agent alone) and scripts/test (everything).
# What apt prints goes to standard error: scripts/run's standard output is
# the agent's records alone.
set -euo pipefail

# Building and running the agent.
sorix_run_packages=(
  build-essential cmake ninja-build pkg-config
  nlohmann-json3-dev zlib1g-dev libcurl4-openssl-dev
)

# Everything the tests and benchmarks need besides.
sorix_packages=(
  "${sorix_run_packages[@]}"
  libgtest-dev libgmock-dev libbenchmark-dev rapidjson-dev libssl-dev
  # An end-to-end test watches the spool's renames and flushes with it.
  strace
  # The front-door tests post through nginx to the tests' loopback ingest.
  nginx
  # scripts/check-format lists the C++ files with git and checks each with
  # clang-format.
  git clang-format
  # The fuzz targets: clang with libFuzzer and the sanitizers (scripts/test-fuzz).
  clang-19 libclang-rt-19-dev
  # The Windows cross build and its test run under Wine (scripts/test-windows),
  # whose TLS checks make a certificate and a server with openssl and pick a
  # free port with python3.
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest wine wine64
  openssl python3
)

# Installs the packages named (by default every one of sorix_packages) that
# are missing.
sorix_install_deps() {
  local wanted=("$@")
  ((${#wanted[@]})) || wanted=("${sorix_packages[@]}")
  local missing=()
  for p in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}" >&2
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq >&2
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
  fi
}

sorix_build() {
  cmake --preset default
  cmake --build --preset default
}
