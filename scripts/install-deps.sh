#!/usr/bin/env bash
# Installs what the build, the tests and the tools need, from Debian's packages. Packages that
# are already there are not touched, so this is quick on a machine set up before.
set -euo pipefail
packages=(
    cmake ninja-build g++ pkg-config
    libgtest-dev libgmock-dev      # GoogleTest, GoogleMock
    libbenchmark-dev               # Google Benchmark
    libcli11-dev                   # CLI11: the hosts' command lines
    clang-14 libclang-rt-14-dev    # the fuzz targets (libFuzzer)
    xxd                            # the baseline of the monitor's benchmark script
    hyperfine                      # times linkmon against xxd in scripts/bench.sh
    help2man                       # the hosts' man pages, made from their --help
    man-db                         # man -l, which the man-page test renders them with
    ser2net socat                  # the real-line tests: a serial server bridging TCP to a pty
    zlib1g-dev                     # linksoak's CRC-32
    tshark                         # the Wireshark dissector's test
    librsvg2-bin                   # rsvg-convert: linkmon --plot's picture, rendered to check it
)
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    sudo_cmd=""
    [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
    # tshark asks whether others may capture; the answer is no, and no question is put.
    echo "wireshark-common wireshark-common/install-setuid boolean false" | $sudo_cmd debconf-set-selections
    $sudo_cmd apt-get update -qq || true
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi
