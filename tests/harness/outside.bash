# Sourced by checks that keep a folder in /tmp rather than in their private home
# (tests/harness/private-home), where another account (a server's, an intruder's) must reach it.

# Makes /tmp/$1.XXXXXX (mode 700) and prints its path. The private home learns of it before it
# exists, and removes it once the check and what it started (a server) have ended, however they
# ended: a check that CTest kills runs no trap of its own to the end. The name is mktemp's, which
# nobody can guess to make it first.
outside_folder() {
  local path
  while :; do
    path=$(mktemp -u "/tmp/$1.XXXXXX") || return 1
    [ -z "${TELLMORA_PRIVATE_DIR:-}" ] || echo "$path" >>"$TELLMORA_PRIVATE_DIR/outside"
    mkdir -m 700 "$path" 2>/dev/null && break
    # Taken by another: a new name. Anything else (a full disk) will not pass.
    [ -e "$path" ] || return 1
  done
  echo "$path"
}
