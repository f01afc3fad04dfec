#!/bin/sh
# VXI-11 discovery by broadcast: lxi discover, as VISA tools do, broadcasts a
# GETPORT to the port mapper on each interface; the gateway's own port mapper
# answers it, listening on every address or on one. In a private network
# namespace (root) with a veth pair, so that nothing leaves the machine.
# Usage: decouverte.sh GATEWAY SIMULATOR. Exits 77 when it cannot run.
set -u
PASSERELLE="$1"
SIMULATEUR="$2"
[ "$(id -u)" -eq 0 ] || { echo "root needed for a network namespace"; exit 77; }
command -v lxi >/dev/null || { echo "lxi-tools is missing"; exit 77; }
command -v unshare >/dev/null && command -v ip >/dev/null || { echo "unshare or ip is missing"; exit 77; }
unshare -n true 2>/dev/null || { echo "no network namespace here"; exit 77; }

dossier="$(mktemp -d)"
trap 'rm -rf "$dossier"' EXIT

# One run in a fresh namespace: prints what lxi discover found.
decouvrir() {
    ecoute="$1"
    unshare -n sh -c '
        ip link set lo up
        ip link add v0 type veth peer name v1 || exit 77
        ip addr add 10.9.0.1/24 brd + dev v0
        ip link set v0 up
        ip link set v1 up
        "$1" --err4-ms 50 --instrument 7=+2.5 >"$3/sim" 2>&1 &
        sim=$!
        sleep 1
        "$2" --port "$(head -1 "$3/sim")" --portmap --ecoute "$4" >"$3/gw" 2>&1 &
        gw=$!
        for _ in $(seq 50); do grep -q "passerelle prête" "$3/gw" && break; sleep 0.1; done
        timeout 30 lxi discover -t 2
        kill $gw $sim
        wait
    ' decouvrir "$SIMULATEUR" "$PASSERELLE" "$dossier" "$ecoute"
}

echec=0
for ecoute in '*' 10.9.0.1; do
    sortie="$(decouvrir "$ecoute")"
    [ $? -eq 77 ] && { echo "no veth pair here"; exit 77; }
    if echo "$sortie" | grep -q 'Found "testcarte,passerelle GPIB,.*" on address 10.9.0.1'; then
        echo "ok: --ecoute $ecoute found by broadcast"
    else
        echo "FAIL: --ecoute $ecoute not found by broadcast:"
        echo "$sortie"
        cat "$dossier/gw"
        echec=1
    fi
done
exit $echec
