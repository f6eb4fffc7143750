#!/usr/bin/env bash
# The caller's environment reaches a command run through ./dev, but for the
# variables that would point the Debian 13 root at the host's programs, libraries
# or Python. Runs on the host (`./dev test` starts it before entering the root).
set -uo pipefail

TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
DEV=$TOP/dev
# shellcheck source=tests/dev/checks.sh
source "$TOP/tests/dev/checks.sh"

if [ "${GRALON_NO_BUILD:-0}" != 1 ]; then
  "$DEV" true || { echo "FAIL the build through ./dev" >&2; exit 1; }
fi
export GRALON_NO_BUILD=1

SHOW='import os, sys
for name in sys.argv[1:]:
    print(name, repr(os.environ.get(name)))'
show() {  # show NAME: the line the script printed for NAME
  grep "^$1 " <<<"$out"
}

# The caller's own variables, with blanks and a newline kept, and the ones a
# user sets for the engine's tools and Python.
value=$'two words\nand a line'
out=$(env GRALON_CALLER_CHECK="$value" PYTHONHASHSEED=123 KOKKOS_TOOLS_LIBS=/opt/tools/libtimer.so \
  "$DEV" python3 -c "$SHOW" GRALON_CALLER_CHECK PYTHONHASHSEED KOKKOS_TOOLS_LIBS 2>&1)
check "a caller's variable reaches the script unchanged" \
  test "$(show GRALON_CALLER_CHECK)" = "GRALON_CALLER_CHECK 'two words\\nand a line'"
check "PYTHONHASHSEED reaches the script" test "$(show PYTHONHASHSEED)" = "PYTHONHASHSEED '123'"
check "KOKKOS_TOOLS_LIBS reaches the script" test "$(show KOKKOS_TOOLS_LIBS)" = "KOKKOS_TOOLS_LIBS '/opt/tools/libtimer.so'"
[ "$failed" = 0 ] || printf '%s\n' "$out" >&2

# On a Debian 13 host the host is the userland: its variables are the right ones.
case "$(cat /etc/debian_version 2>/dev/null)" in
  1[3-9]*|[2-9][0-9]*|trixie*|forky*|sid*)
    echo "dev env: $passed passed, $failed failed (host is the userland: no exclusions to check)"
    [ "$failed" = 0 ]; exit ;;
esac

# The host's search paths, preloads and Python set-up stay out: each of these,
# passed on, would break the root's Python (PYTHONHOME) or mix the host's files in.
out=$(env PATH="/host/bin:$PATH" LD_LIBRARY_PATH=/host/lib PYTHONHOME=/host/python PYTHONPATH=/host/site \
  VIRTUAL_ENV=/host/venv "$DEV" python3 -c "$SHOW" PATH LD_LIBRARY_PATH PYTHONHOME PYTHONPATH VIRTUAL_ENV 2>&1)
check "the script runs with the host's PYTHONHOME set" grep -q '^PYTHONHOME None$' <<<"$out"
check "LD_LIBRARY_PATH stays out" grep -q '^LD_LIBRARY_PATH None$' <<<"$out"
check "VIRTUAL_ENV stays out" grep -q '^VIRTUAL_ENV None$' <<<"$out"
check "the host's PATH stays out" bash -c '! grep -q /host/bin <<<"$1"' _ "$(show PATH)"
check "the host's PYTHONPATH stays out (the work tree is on it)" test "$(show PYTHONPATH)" = "PYTHONPATH '$TOP'"
[ "$failed" = 0 ] || printf '%s\n' "$out" >&2

echo "dev env: $passed passed, $failed failed"
[ "$failed" = 0 ]
