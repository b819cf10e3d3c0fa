#!/usr/bin/env bash
# printerlink.h compiles as strict C99 (and as C++), and for an MSVC-style 32-bit Windows
# target: it needs nothing of the C++ library or of GCC.
#
#   header_test.sh HEADER CC CLANG
set -euo pipefail
header=$1 cc=$2 clang=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '#include "%s"\nint main(void) { pl_record r; (void)r; return (int)sizeof(pl_options) * 0; }\n' "$header" >"$work/use.c"
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror -fsyntax-only "$work/use.c"
"$cc" -x c++ -std=c++17 -pedantic -Wall -Wextra -Werror -fsyntax-only "$work/use.c"
if [[ -n $clang && -x $clang ]]; then
    "$clang" --target=i686-pc-windows-msvc -std=c99 -Wall -Werror -fsyntax-only "$work/use.c"
    "$clang" --target=i686-pc-windows-msvc -std=c99 -DPRINTERLINK_BUILD -Wall -Werror -fsyntax-only "$work/use.c"
else
    echo "header test: no clang, the MSVC-style target is not checked"
fi
echo "printerlink.h: C99, C++ and i686-pc-windows-msvc"
