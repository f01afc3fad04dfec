#!/bin/sh
# The gateway's unit as systemd reads it, on the binary just built: it must
# load clean, restart whatever way the gateway ends, and hold no condition
# that would leave it inactive. Usage: unite.sh UNIT GATEWAY. 77 without systemd.
set -eu
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is missing"; exit 77; }
dossier=$(mktemp -d)
trap 'rm -rf "$dossier"' EXIT
sed "s#/usr/bin/testcarte-passerelle#$2#" "$1" >"$dossier/testcarte-passerelle.service"
systemd-analyze verify --man=no "$dossier/testcarte-passerelle.service"
grep -q '^LimitNOFILE=' "$1" || { echo "LimitNOFILE is missing: 1024 descriptors stop every face"; exit 1; }
grep -qx 'Restart=always' "$1" || { echo "Restart=always is missing"; exit 1; }
grep -qx 'StartLimitIntervalSec=0' "$1" || { echo "the start limit would end the restarts"; exit 1; }
if grep -q '^Condition\|^Assert' "$1"; then
    echo "a condition would leave the unit inactive"
    exit 1
fi
