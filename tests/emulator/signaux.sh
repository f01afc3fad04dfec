#!/usr/bin/env bash
# The emulator's SIGUSR1 toggles SRQ: a first one makes the instrument ask
# for service, a second withdraws the request no serial poll has served, a
# third asks again and a serial poll serves it. Read through the command line.
# Usage: signaux.sh SIMULATOR CLI
set -u
sim="$1" cli="$2"
dossier="$(mktemp -d)"
"$sim" --link "$dossier/carte" --instrument 5 >/dev/null &
carte=$!
trap 'kill "$carte" 2>/dev/null; wait "$carte" 2>/dev/null; rm -rf "$dossier"' EXIT
for _ in $(seq 100); do [ -e "$dossier/carte" ] && break; sleep 0.1; done

echecs=0
# attendre DESCRIPTION EXPECTED: the SRQ line reads EXPECTED within 10 s.
attendre() {
    local lu=""
    for _ in $(seq 100); do
        lu="$("$cli" --port "$dossier/carte" srq 2>&1)"
        [ "$lu" = "$2" ] && { echo "PASS: $1"; return; }
        sleep 0.1
    done
    echo "FAIL: $1: SRQ reads « $lu », not « $2 »"
    echecs=$((echecs + 1))
}
attendre "SRQ down at start" 0
kill -USR1 "$carte"
attendre "a first SIGUSR1 raises SRQ" 1
kill -USR1 "$carte"
attendre "a second one lowers it" 0
kill -USR1 "$carte"
attendre "a third raises it again" 1
"$cli" --port "$dossier/carte" status 5 >/dev/null
attendre "a serial poll serves the request" 0
[ "$echecs" -eq 0 ]
