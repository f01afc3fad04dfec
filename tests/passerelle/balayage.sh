#!/bin/sh
# The gateway's own work against its clients, in a private network namespace
# (root): its own port mapper on port 111, nothing leaving the machine.
# Usage: balayage.sh GATEWAY SIMULATOR. Exits 77 when it cannot run.
set -u
[ "$(id -u)" -eq 0 ] || { echo "root needed for a network namespace"; exit 77; }
for c in unshare ip socat; do
    command -v "$c" >/dev/null || { echo "$c is missing"; exit 77; }
done
unshare -n true 2>/dev/null || { echo "no network namespace here"; exit 77; }
exec unshare -n sh -c 'ip link set lo up && exec /usr/bin/python3 "$0" "$1" "$2"' \
    "$(dirname "$0")/balayage.py" "$1" "$2"
