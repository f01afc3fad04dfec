#!/bin/sh
# mDNS: the gateway announced through Avahi, found by avahi-browse and by
# lxi discover --mdns with the right ports and TXT records; without the
# daemon, one line and the gateway runs on. In private network and mount
# namespaces (root) with their own D-Bus and avahi-daemon, so that nothing
# is announced outside. Usage: mdns.sh GATEWAY SIMULATOR. Exits 77 when it
# cannot run.
set -u
[ "$(id -u)" -eq 0 ] || { echo "root needed for the namespaces"; exit 77; }
for c in unshare ip dbus-daemon avahi-daemon avahi-browse lxi; do
    command -v $c >/dev/null || { echo "$c is missing"; exit 77; }
done
unshare -n -m true 2>/dev/null || { echo "no namespaces here"; exit 77; }

dossier="$(mktemp -d)"
trap 'rm -rf "$dossier"' EXIT

unshare -n -m --propagation private sh -s "$1" "$2" "$dossier" <<'FIN'
set -u
PASSERELLE="$1"; SIMULATEUR="$2"; D="$3"
ip link set lo up
ip link add v0 type veth peer name v1 || exit 77
ip addr add 10.9.0.1/24 brd + dev v0
ip link set v0 up
ip link set v1 up
mkdir -p /run/dbus /run/avahi-daemon
mount -t tmpfs none /run/dbus
mount -t tmpfs none /run/avahi-daemon
echec=0
verifier() { # verifier DESCRIPTION PATTERN TEXT
    if printf '%s\n' "$3" | grep -Eq "$2"; then echo "ok: $1"; else echo "FAIL: $1"; printf '%s\n' "$3"; echec=1; fi
}
demarrer() {
    "$SIMULATEUR" --err4-ms 50 --instrument 7=+2.5 >"$D/sim" 2>&1 &
    sim=$!
    sleep 1
    "$PASSERELLE" --port "$(head -1 "$D/sim")" --sans-portmap --ecoute '*' --web 8080 \
        --socket 5025=7 --hislip --mdns >"$D/gw" 2>"$D/gw.err" &
    gw=$!
    for _ in $(seq 50); do grep -q "passerelle prête" "$D/gw" && break; sleep 0.1; done
}
arreter() { kill $gw $sim; wait $gw $sim; }

# No daemon: one line, and the gateway serves.
demarrer
sleep 0.5
verifier "without the daemon, one line of mDNS" "^1$" "$(grep -ci 'mdns\|avahi' "$D/gw.err")"
verifier "it names the daemon" "Avahi ne répond pas" "$(cat "$D/gw.err")"
verifier "and the page is served" "^200$" "$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:8080/)"
arreter

dbus-daemon --system --fork --print-pid >"$D/dbus.pid"
avahi-daemon -D --no-drop-root --no-chroot --no-rlimits 2>/dev/null
sleep 1
demarrer
sleep 2
lxi="$(timeout 20 avahi-browse -rtp _lxi._tcp)"
verifier "_lxi._tcp on the web port with the identity" \
    '^=;v0;IPv4;Passerelle\\032GPIB\\032testcarte\\032sur\\032[^;]*;_lxi\._tcp;local;[^;]*;10\.9\.0\.1;8080;.*"Manufacturer=testcarte"' "$lxi"
verifier "its TXT record gives the model, serial and version" \
    '"FirmwareVersion=[0-9.]+" "SerialNumber=0" "Model=passerelle GPIB"' "$lxi"
verifier "_http._tcp on the web port" ';10\.9\.0\.1;8080;' "$(timeout 20 avahi-browse -rtp _http._tcp)"
verifier "_http._tcp for the metrics" ';10\.9\.0\.1;8080;.*"path=/metrics"' \
    "$(timeout 20 avahi-browse -rtp _http._tcp)"
verifier "_scpi-raw._tcp on the socket's port" ';10\.9\.0\.1;5025;' "$(timeout 20 avahi-browse -rtp _scpi-raw._tcp)"
verifier "_vxi-11._tcp on 111" ';10\.9\.0\.1;111;' "$(timeout 20 avahi-browse -rtp _vxi-11._tcp)"
verifier "_hislip._tcp on 4880" ';10\.9\.0\.1;4880;' "$(timeout 20 avahi-browse -rtp _hislip._tcp)"
lxi="$(timeout 30 lxi discover --mdns -t 3)"
for service in "lxi service on port 8080" "vxi-11 service on port 111" "scpi-raw service on port 5025"; do
    verifier "lxi discover --mdns: $service" "$service" "$lxi"
done
# A second gateway on the same host takes Avahi's alternative name.
"$SIMULATEUR" --err4-ms 50 --instrument 5 >"$D/sim2" 2>&1 &
sim2=$!
sleep 1
"$PASSERELLE" --port "$(head -1 "$D/sim2")" --sans-portmap --ecoute '*' --web 8081 --mdns \
    >"$D/gw2" 2>"$D/gw2.err" &
gw2=$!
sleep 3
deux="$(timeout 20 avahi-browse -rtp _lxi._tcp)"
verifier "two gateways on one host: the first on 8080" ';10\.9\.0\.1;8080;' "$deux"
verifier "two gateways on one host: the second on 8081, its own name" \
    'testcarte\\032sur\\032[^;]*\\032\\0352;_lxi\._tcp;local;[^;]*;10\.9\.0\.1;8081;' "$deux"
kill $gw2 $sim2
wait $gw2 $sim2
arreter
avahi-daemon -k
kill "$(cat "$D/dbus.pid")"
exit $echec
FIN
