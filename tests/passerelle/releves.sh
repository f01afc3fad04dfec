#!/bin/sh
# The series' tests (releves.py) in a private network namespace (root): the
# gateway serves its own port mapper on port 111 there, Prometheus listens
# beside it, and nothing leaves the machine.
# Usage: releves.sh GATEWAY SIMULATOR. Exits 77 when it cannot run.
set -u
ici="$(dirname "$0")"
[ "$(id -u)" -eq 0 ] || { echo "root needed for a network namespace"; exit 77; }
command -v unshare >/dev/null && command -v ip >/dev/null || { echo "unshare or ip is missing"; exit 77; }
unshare -n true 2>/dev/null || { echo "no network namespace here"; exit 77; }
exec unshare -n sh -c 'ip link set lo up && exec /usr/bin/python3 "$@"' \
    releves "$ici/releves.py" "$1" "$2"
