#!/usr/bin/env bash
# The real-line tests as an ordinary user: root opens what an ordinary user cannot (a tty flag
# root ignores once made every second open fail for everyone else), so these run as `nobody`:
# the real-line script (with the README's commands and its ser2net connection), the serial
# driver's and the paced line's tests, the controller example built against the installed
# package on a pty and on TCP, and a short soak over a pty.
#
#   scripts/test-unprivileged.sh [BUILD_DIR]      (default build/default, built already)
#
# As root it copies the built programs (the libraries are beside them), the scripts and the
# README into a folder under /tmp that nobody can read, installs the package there, and runs
# everything as nobody with a home of its own; as another user it runs everything as that user.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/default}")
[[ -x $build/bin/linkctl ]] || { echo "test-unprivileged: build $build first" >&2; exit 2; }

stage=$(mktemp -d /tmp/printerlink-unprivileged.XXXXXX)
trap 'rm -rf "$stage"' EXIT
chmod 755 "$stage"
cp -a "$build/bin" "$stage/bin"
mkdir -p "$stage/src/tests" "$stage/src/examples/tests" "$stage/home"
cp -a tests/real_line "$stage/src/tests/"
cp -a README.md "$stage/src/"
cp -a examples/tests/controller_line_test.sh "$stage/src/examples/tests/"
cmake --install "$build" --prefix "$stage/prefix" >"$stage/install.log"
cmake -S examples/controller -B "$stage/controller" -G Ninja -DCMAKE_PREFIX_PATH="$stage/prefix" \
    >"$stage/controller.log" 2>&1 && cmake --build "$stage/controller" >>"$stage/controller.log" 2>&1 || {
    cat "$stage/controller.log"
    echo "test-unprivileged: the controller example did not build" >&2
    exit 1
}

as_user=()
if [[ $(id -u) -eq 0 ]]; then
    chown nobody:"$(id -gn nobody)" "$stage/home"
    as_user=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups
             env -i HOME="$stage/home" USER=nobody LOGNAME=nobody PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
             LANG="${LANG:-C.UTF-8}")
fi
who=$("${as_user[@]}" id -un)

failed=()
step() {  # step NAME COMMAND...: runs in the home folder as the user; its time is printed
    local name=$1 start=$SECONDS status=0
    shift
    echo "--- $name (as $who)"
    (cd "$stage/home" && "${as_user[@]}" "$@") || status=$?
    echo "--- $name: $( ((status == 0)) && echo passed || echo "FAILED ($status)") in $((SECONDS - start)) s"
    ((status == 0)) || failed+=("$name")
}

b=$stage/bin
step real-line "$stage/src/tests/real_line/run_real_line.sh" "$b/linkctl" "$b/linksim" "$b/linkmon"
step serial-driver-tests "$b/serial_driver_tests" --gtest_brief=1
step line-tests "$b/line_tests" --gtest_brief=1
step controller-example "$stage/src/examples/tests/controller_line_test.sh" \
    "$stage/controller/controller_example" "$stage/prefix/bin/linksim"
step pty-soak "$b/linksoak" --pty --linksim "$b/linksim" --messages 200 --fault-rate 0.005 --seed 11

if ((${#failed[@]} > 0)); then
    echo "test-unprivileged: failed as $who: ${failed[*]}" >&2
    exit 1
fi
echo "test-unprivileged: every real-line test passed as $who"
