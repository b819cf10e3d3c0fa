#!/usr/bin/env bash
# Installs what the build, the tests and the tools need, from Debian's packages. Packages that
# are already there are not touched, so this is quick on a machine set up before.
set -euo pipefail
packages=(
    cmake ninja-build g++ pkg-config
    libgtest-dev libgmock-dev      # GoogleTest, GoogleMock
    googletest                     # GoogleTest's sources, built for the 32-bit and Windows builds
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
    python3 python3-pytest         # the Python package printerlink and its tests
    g++-multilib                   # the 32-bit Linux build (preset m32)
    g++-mingw-w64-i686-posix       # the 32-bit Windows build (preset mingw)
    binutils-mingw-w64-i686        # objdump -p: the DLLs' export tables
    wine wine32                    # runs the Windows build's tests
)
sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
updated=0
# wine32 is an i386 package: the architecture must be known before apt can find it.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo_cmd dpkg --add-architecture i386
    $sudo_cmd apt-get update -qq || true
    updated=1
fi
missing=()
for package in "${packages[@]}"; do
    arch_package="$package"
    [ "$package" = wine32 ] && arch_package="wine32:i386"
    dpkg-query -W -f='${Status}' "$arch_package" 2>/dev/null | grep -q "install ok installed" || missing+=("$arch_package")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    # tshark asks whether others may capture; the answer is no, and no question is put.
    echo "wireshark-common wireshark-common/install-setuid boolean false" | $sudo_cmd debconf-set-selections
    [ "$updated" -eq 1 ] || $sudo_cmd apt-get update -qq || true
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
