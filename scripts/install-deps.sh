#!/usr/bin/env bash
# Installs from Debian's packages what one use of the tree needs, and no more:
#   scripts/install-deps.sh demo   the demo (scripts/demo.sh): a compiler, CMake, Ninja, CLI11
#   scripts/install-deps.sh test   the build and every test (scripts/test.sh): the demo's, and
#                                  GoogleTest, Google Benchmark, zlib, help2man, man, socat and
#                                  ser2net, tshark, rsvg-convert, xxd, hyperfine
#   scripts/install-deps.sh ci     CI's extra builds too (.ci/run): clang for the fuzz targets and
#                                  the lock analysis, the 32-bit Linux build, mingw-w64 and wine
# Packages already there are not touched, so this is quick on a machine set up before; apt's
# own progress shows.
set -euo pipefail
purpose=${1:-test}
demo=(
    cmake ninja-build g++ pkg-config
    libcli11-dev                   # CLI11: the hosts' command lines
)
test=(
    "${demo[@]}"
    libgtest-dev libgmock-dev      # GoogleTest, GoogleMock
    libbenchmark-dev               # Google Benchmark
    zlib1g-dev                     # linksoak's CRC-32
    xxd                            # the baseline of the monitor's benchmark script
    hyperfine                      # times linkmon against xxd in scripts/bench.sh
    help2man                       # the hosts' man pages, made from their --help
    man-db                         # man -l, which the man-page test renders them with
    ser2net socat                  # the real-line tests: a serial server bridging TCP to a pty
    tshark                         # the Wireshark dissector's test
    librsvg2-bin                   # rsvg-convert: linkmon --plot's picture, rendered to check it
    python3 python3-pytest         # the Python package printerlink and its tests
)
ci=(
    "${test[@]}"
    googletest                     # GoogleTest's sources, built for the 32-bit and Windows builds
    clang-14 libclang-rt-14-dev    # the fuzz targets (libFuzzer), the lock analysis, the sanitizers
    g++-multilib                   # the 32-bit Linux build (preset m32)
    g++-mingw-w64-i686-posix       # the 32-bit Windows build (preset mingw)
    binutils-mingw-w64-i686        # objdump -p: the DLLs' export tables
    wine wine32                    # runs the Windows build's tests
)
case "$purpose" in
    demo) packages=("${demo[@]}") ;;
    test) packages=("${test[@]}") ;;
    ci) packages=("${ci[@]}") ;;
    *)
        echo "install-deps.sh: what for? demo, test or ci, not '$purpose'" >&2
        exit 2
        ;;
esac
sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
updated=0
# wine32 is an i386 package: the architecture must be known before apt can find it.
if [ "$purpose" = ci ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo_cmd dpkg --add-architecture i386
    $sudo_cmd apt-get update || true
    updated=1
fi
missing=()
for package in "${packages[@]}"; do
    arch_package="$package"
    [ "$package" = wine32 ] && arch_package="wine32:i386"
    dpkg-query -W -f='${Status}' "$arch_package" 2>/dev/null | grep -q "install ok installed" || missing+=("$arch_package")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "install-deps.sh $purpose: installing ${missing[*]}"
    # tshark asks whether others may capture; the answer is no, and no question is put.
    echo "wireshark-common wireshark-common/install-setuid boolean false" | $sudo_cmd debconf-set-selections
    [ "$updated" -eq 1 ] || $sudo_cmd apt-get update || true
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends "${missing[@]}"
fi
