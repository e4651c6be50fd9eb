# Sourced by the scripts that make, start and stop a throw-away PostgreSQL server.

# The server refuses to run as root: it then runs as an unprivileged account.
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u nobody -- "$@"; else "$@"; fi
}

# As as_owner, in a session of its own that runs to its end: a Ctrl+C or a TERM to the script
# would end initdb's bootstrap backends at once, and they would leave their shared memory behind.
# The script ends by the signal once it has: a folder removed under it could be made again.
as_owner_whole() {
  local signalled="" status=0
  trap 'signalled=INT' INT
  trap 'signalled=TERM' TERM
  trap 'signalled=HUP' HUP
  if [ "$(id -u)" -eq 0 ]; then
    setsid -w runuser -u nobody -- "$@" || status=$?
  else
    setsid -w "$@" || status=$?
  fi
  trap - INT TERM HUP
  [ -z "$signalled" ] || exit $((128 + $(kill -l "$signalled")))
  return $status
}

# An empty file only the server's account can read, before anything secret goes in.
owner_file() {
  install -m 600 /dev/null "$1"
  if [ "$(id -u)" -eq 0 ]; then chown nobody "$1"; fi
}
