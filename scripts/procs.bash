# Sourced by the scripts that stop servers and check what is left running.

# Whether process $1 runs: it exists and has not ended. An ended one may stay a zombie until its
# parent (init, once its own parent has gone) reaps it. Its stat is read once: a process reaped
# between two reads would look as if it ran on.
running() {
  local stat
  case "$1" in ''|*[!0-9]*) return 1 ;; esac
  { stat=$(<"/proc/$1/stat"); } 2>/dev/null || return 1
  stat=${stat##*) }
  case "${stat%% *}" in
    ''|Z|X) return 1 ;;
  esac
}
