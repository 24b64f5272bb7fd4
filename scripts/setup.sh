#!/usr/bin/env bash
# Installs every Debian package that paydemo needs to build, run and test.
# This is the only list of packages in the project. Safe to run again: when
# everything is already there it checks with dpkg and returns in well under a second.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  # protocol core
  libcurl4-openssl-dev libxml2-dev libssl-dev ca-certificates
  # sandbox (Boost.Asio and Boost.Beast, SQLite) and the test server
  libboost-dev libcpp-httplib-dev nlohmann-json3-dev libsqlite3-dev
  # the sandbox benchmark's options
  libboost-program-options-dev
  # the replay's reader of large recordings (a streaming JSON reader)
  rapidjson-dev
  # the secrets' search in recordings (Hyperscan; ICU comes with libxml2's headers)
  libhyperscan-dev libicu-dev
  # window and embedded browser
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins qt6-webengine-dev libqt6svg6
  fonts-liberation2 fonts-dejavu-core
  # tests, benchmarks, fuzzing
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  # the sandbox benchmark's peer server, run unprivileged with its own configuration
  nginx-light
  # the format and include-graph checks of the test command, and the static checks of
  # scripts/tidy.sh
  clang-format clang-tidy python3
  # the HAR files' independent check
  nodejs node-har-validator
  xvfb xauth xdotool time curl
  # the picture of the virtual display that the README's no-display lines take (import)
  imagemagick
  # the window test switches Qt's accessibility bridge on (a private Qt header)
  qt6-base-private-dev
  # the desktop opener that the external-browser delivery hands the address to
  xdg-utils
  # packaging, and the checks of the packages
  dpkg-dev lintian
  # promtool, which checks the sandbox's /metrics as a Prometheus server reads it
  prometheus
  # an independent look at the sandbox's TLS
  testssl.sh
  # the sandbox's container image (a Debian root file system from the package mirror), and
  # systemd-analyze for its unit
  mmdebstrap systemd
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "setup: need root or sudo to install packages" >&2; exit 1; }
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
