# Shared by the host-side checks of ./dev: counts passes and failures and names
# what failed. Sourced, not run.
passed=0 failed=0

check() {  # check NAME COMMAND...: counts, and says what failed
  local name=$1; shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAIL %s\n' "$name" >&2
  fi
}
