#!/bin/sh
# The HiSLIP tests (hislip.py) with Debian 13's pyvisa-py, unpacked into
# CACHE by pyvisa13.sh, in a private network namespace (root): the gateway
# takes port 4880 and the port mapper's 111 there, and nothing leaves the
# machine.
# Usage: hislip.sh CACHE GATEWAY SIMULATOR. Exits 77 when it cannot run.
set -u
ici="$(dirname "$0")"
[ "$(id -u)" -eq 0 ] || { echo "root needed for a network namespace"; exit 77; }
command -v unshare >/dev/null && command -v ip >/dev/null || { echo "unshare or ip is missing"; exit 77; }
unshare -n true 2>/dev/null || { echo "no network namespace here"; exit 77; }
python="$(sh "$ici/pyvisa13.sh" "$1")" || exit $?
PYTHONPATH="$python" exec unshare -n sh -c 'ip link set lo up && exec /usr/bin/python3 "$@"' \
    hislip "$ici/hislip.py" "$2" "$3"
