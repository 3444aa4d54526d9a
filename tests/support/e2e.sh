# shellcheck shell=bash
# What the end-to-end shell tests share, sourced by each:
#   fail TEXT...                  records a failed check and goes on, so that
#                                 the later checks and the clean-up still run;
#                                 the test ends with "[ "$failed" -eq 0 ]"
#   wait_for SECONDS WHAT CMD...  runs CMD until it succeeds: "ok: WHAT" with
#                                 the seconds it took, or a failed check
#   wait_for_quietly SECONDS CMD... the same wait, with no verdict
#   e2e_budget SECONDS            the whole test's time, set a little under
#                                 the limit at which ctest kills it: a wait
#                                 that would pass its end stops there and
#                                 fails its check by name, later waits fail
#                                 at once, so a slow run ends on a named
#                                 check and still cleans up
# Every wait is bounded; CMD's output is dropped.
# shellcheck disable=SC2034 # read by the scripts that source this one
failed=0
budget_end=""
budget=0

e2e_budget() {
  budget=$1
  budget_end=$((SECONDS + $1))
}

fail() {
  echo "FAILED: $*"
  # shellcheck disable=SC2034
  failed=1
}

wait_for() {
  local seconds=$1 what=$2
  shift 2
  local start=$SECONDS
  if wait_for_quietly "$seconds" "$@"; then
    echo "ok: $what ($((SECONDS - start))s)"
    return 0
  fi
  if [ -n "$budget_end" ] && [ "$SECONDS" -ge "$budget_end" ]; then
    fail "$what (the test's budget of ${budget}s ran out after $((SECONDS - start))s of this wait)"
  else
    fail "$what (waited ${seconds}s)"
  fi
  return 1
}

wait_for_quietly() {
  local deadline=$((SECONDS + $1))
  shift
  if [ -n "$budget_end" ] && [ "$deadline" -gt "$budget_end" ]; then
    deadline=$budget_end
  fi
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}
