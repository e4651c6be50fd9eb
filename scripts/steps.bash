# Sourced by the scripts that build and run things for the user (scripts/run, scripts/test,
# scripts/test-newer-libpq).
#
# A TERM, INT or HUP ends the script and what it started at once: from a process manager or
# `timeout` (to this script alone), Ctrl+C or a closed terminal alike. Each step (a build, the
# demo server's start, the program) runs in a session of its own, which the signal ends whole;
# the script then ends with 128 + the signal's number, running its EXIT trap. An install runs
# on to its end first: apt stopped halfway leaves dpkg broken.
step=""
in_step=""
signalled=""
end() {
  signalled=$1
  if [ -z "$in_step" ]; then
    exit $((128 + $(kill -l "$signalled")))
  fi
  if [ -n "$step" ]; then
    kill -TERM -- "-$step" 2>/dev/null || kill -TERM "$step" 2>/dev/null || true
  fi
}
trap 'end INT' INT
trap 'end TERM' TERM
trap 'end HUP' HUP

# Runs a command as the script's current step and returns its exit status.
run_step() {
  in_step=1
  setsid "$@" &
  step=$!
  [ -z "$signalled" ] || end "$signalled"
  local status
  while :; do
    status=0
    wait "$step" || status=$?
    # A signal cuts the wait short; the step may still be ending.
    kill -0 "$step" 2>/dev/null || break
  done
  step=""
  in_step=""
  [ -z "$signalled" ] || end "$signalled"
  return $status
}

