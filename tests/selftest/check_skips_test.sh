#!/usr/bin/env bash
# A suite whose set-up failed must fail the run as tests/run judges it (ctest,
# then tests/check-skips), whether its set-up failed or threw; the same
# suite set up well passes.
#   check_skips_test.sh BUILD_DIR_OF_THE_SUITE CHECK_SKIPS
set -uo pipefail
dir=$1 check=$2
run() { ctest --test-dir "$dir" -R '^SetupFailure\.' 2>&1; }
for how in fail throw; do
  out=$(NAX_FAIL_SETUP=$how run)
  rc=$?
  if [ $rc = 0 ] && "$check" <<<"$out" 2>/dev/null; then
    echo "set-up that does \"$how\" passed the run:"
    echo "$out"
    exit 1
  fi
done
out=$(run) || { echo "$out"; exit 1; }
"$check" <<<"$out" || { echo "$out"; exit 1; }
