#!/usr/bin/env bash
# Paths outside the work tree mean the same through ./dev as on the host: what a
# command writes there is on the host afterwards, inputs and scripts there are
# found, and no mount outlives the command. Runs on the host (`./dev test` starts
# it before entering the Debian 13 root); on a Debian 13 host it passes trivially.
set -uo pipefail

TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
DEV=$TOP/dev
ROOT=${GRALON_CACHE:-/var/cache/gralon}/root
# shellcheck source=tests/dev/checks.sh
source "$TOP/tests/dev/checks.sh"
scratch=()

cleanup() {
  local d
  for d in "${scratch[@]}"; do
    rm -rf --one-file-system "$d"
    # The mount point ./dev made for a new top-level folder in the shared root.
    rmdir "$ROOT$d" 2>/dev/null || true
  done
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fresh() {  # fresh BASE: sets d to a new folder below BASE, removed at exit
  d=$(mktemp -d "${1%/}/gralon-dev-paths.XXXXXX") || return 1
  scratch+=("$d")
}

has() {  # has FILE TEXT: FILE exists on the host and holds exactly TEXT
  [ -f "$1" ] && [ "$(cat "$1")" = "$2" ]
}

mounts_before=$(cat /proc/self/mountinfo)

# One build up front; every check then runs without it.
if [ "${GRALON_NO_BUILD:-0}" != 1 ]; then
  "$DEV" true || { echo "FAIL the build through ./dev" >&2; exit 1; }
fi
export GRALON_NO_BUILD=1
# As in `./dev test`: waiting threads sleep, so a busy machine slows the demo
# instead of stalling it.
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}

WRITE='import os, sys
os.makedirs(os.path.dirname(sys.argv[1]), exist_ok=True)
open(sys.argv[1], "w").write(sys.argv[2])'

# Writes into new folders below each place users keep files, by absolute path.
for base in /tmp /var/tmp "${HOME:-/root}"; do
  fresh "$base" || { check "a scratch folder below $base" false; continue; }
  "$DEV" python3 -c "$WRITE" "$d/new/out.txt" "written in $base" >/dev/null
  check "a file written below $base through ./dev is on the host" has "$d/new/out.txt" "written in $base"
done

# ~ is the host's home.
fresh "${HOME:-/root}"
"$DEV" python3 -c 'import os, sys; open(os.path.expanduser(sys.argv[1]), "w").write("home")' \
  "~/${d#"${HOME:-/root}"/}/tilde.txt" >/dev/null
check "~ inside ./dev is the host's home" has "$d/tilde.txt" home

# A script outside the work tree reads an input beside it and writes its result
# into the folder ./dev starts from: named relative to that folder, and by an
# absolute path from another one.
fresh /tmp
printf 'grains\n' > "$d/in.txt"
cat > "$d/script.py" <<'EOF'
import pathlib
text = (pathlib.Path(__file__).parent / "in.txt").read_text()
pathlib.Path("out.txt").write_text(text.upper())
EOF
(cd "$d" && "$DEV" python3 script.py) >/dev/null
check "a script named relative to a folder outside the work tree runs there" has "$d/out.txt" GRAINS
script=$d/script.py
fresh /var/tmp
(cd "$d" && "$DEV" python3 "$script") >/dev/null
check "a script named by its absolute path outside the work tree runs" has "$d/out.txt" GRAINS

# A top-level folder that none of the usual names cover, as a data disk would be.
if fresh / 2>/dev/null; then
  (cd "$d" && "$DEV" python3 -c "$WRITE" "sub/out.txt" "data disk") >/dev/null
  check "a new top-level folder is shared, and ./dev starts in it" has "$d/sub/out.txt" "data disk"
else
  echo "skip: cannot make a folder in / (not root?)" >&2
fi

# The demo's files land where it says they are.
fresh /tmp
log=$("$DEV" demo "$d/demo" 2>&1)
status=$?
check "./dev demo OUTDIR succeeds" test "$status" = 0
check "./dev demo names OUTDIR as the host's path" grep -qF "Files in $d/demo:" <<<"$log"
for f in summary.json pour_box_0000.vtp pour_box_0000.dump pour_box_bed.vti; do
  check "./dev demo OUTDIR writes $f on the host" test -s "$d/demo/$f"
done
[ "$status" = 0 ] || printf '%s\n' "$log" | tail -20 >&2

check "nothing stays mounted on the host" test "$(cat /proc/self/mountinfo)" = "$mounts_before"
if [ "$(cat /proc/self/mountinfo)" != "$mounts_before" ]; then
  diff <(printf '%s\n' "$mounts_before") /proc/self/mountinfo >&2
fi

echo "dev paths: $passed passed, $failed failed"
[ "$failed" = 0 ]
