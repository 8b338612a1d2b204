#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# Sourced by scripts/run and scripts/test.
set -euo pipefail

sorix_packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev rapidjson-dev
  nlohmann-json3-dev zlib1g-dev libcurl4-openssl-dev libssl-dev
  # An end-to-end test watches the spool's renames and flushes with it.
  strace
  # scripts/check-format: every C++ file as clang-format leaves it.
  clang-format
  # The fuzz targets: clang with libFuzzer and the sanitizers (scripts/test-fuzz).
  clang-19 libclang-rt-19-dev
  # The Windows cross build and its test run under Wine (scripts/test-windows).
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest wine wine64
)

sorix_install_deps() {
  local missing=()
  for p in "${sorix_packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}" >&2
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

sorix_build() {
  cmake --preset default
  cmake --build --preset default
}
