#!/bin/sh
# Debian 13's pyvisa (1.14) and pyvisa-py (0.7), which speak HiSLIP, for the
# tests alone: fetched with apt-get download from the trixie suite of the
# archive the machine's own apt sources name, unpacked with dpkg -x into
# DOSSIER, never installed. apt works on a configuration and state of its
# own inside DOSSIER: the system's lists stay untouched. Once unpacked, the
# folder is kept and reused.
#
# Usage: pyvisa13.sh DOSSIER [COMMAND...]
# Without a command, prints the folder to put on PYTHONPATH. With one, runs
# it with that PYTHONPATH. Exits 77 when the packages cannot be had.
set -eu
IGNORE=77
dossier="$1"
shift
racine="$dossier/racine"
python="$racine/usr/lib/python3/dist-packages"

# The archive's address: the first source of the machine that is not a
# security one, in the one-line format or the deb822 one.
archive() {
    {
        if [ -r /etc/apt/sources.list ]; then
            awk '$1 == "deb" { sub(/\[[^]]*\][ \t]*/, ""); if ($3 !~ /security/) print $2 }' \
                /etc/apt/sources.list
        fi
        for f in /etc/apt/sources.list.d/*.sources; do
            [ -r "$f" ] || continue
            # One stanza per paragraph: its URIs when its suites are not security ones.
            awk 'BEGIN { RS = ""; FS = "\n" }
                 { uris = ""; suites = ""; deb = 0
                   for (i = 1; i <= NF; i++) {
                       if ($i ~ /^Types:/ && $i ~ /[ \t]deb([ \t]|$)/) deb = 1
                       if ($i ~ /^URIs:/) { uris = $i; sub(/^URIs:[ \t]*/, "", uris) }
                       if ($i ~ /^Suites:/) suites = $i
                   }
                   if (deb && uris != "" && suites !~ /security/) { split(uris, u, /[ \t]+/); print u[1] } }' "$f"
        done
    } | grep -E '^(https?|file)://' | head -n 1
}

if [ ! -f "$dossier/pret" ]; then
    command -v apt-get >/dev/null && command -v dpkg >/dev/null || {
        echo "apt-get or dpkg missing" >&2
        exit $IGNORE
    }
    adresse="$(archive)"
    if [ -z "$adresse" ]; then
        echo "no Debian archive among the machine's apt sources" >&2
        exit $IGNORE
    fi
    rm -rf "$dossier"
    apt="$dossier/apt"
    mkdir -p "$apt/etc/sources.list.d" "$apt/etc/preferences.d" "$apt/etat/lists/partial" \
        "$apt/cache/archives/partial" "$racine" "$dossier/paquets"
    : >"$apt/etat/status"
    cle=/usr/share/keyrings/debian-archive-keyring.gpg
    echo "deb [signed-by=$cle] $adresse trixie main" >"$apt/etc/sources.list"
    cat >"$apt/apt.conf" <<FIN
Dir::Etc "$apt/etc";
Dir::Etc::SourceList "$apt/etc/sources.list";
Dir::Etc::SourceParts "$apt/etc/sources.list.d";
Dir::Etc::Preferences "$apt/etc/preferences";
Dir::Etc::PreferencesParts "$apt/etc/preferences.d";
Dir::State "$apt/etat";
Dir::State::Lists "$apt/etat/lists";
Dir::State::status "$apt/etat/status";
Dir::Cache "$apt/cache";
Acquire::Languages "none";
APT::Sandbox::User "$(id -un)";
FIN
    export APT_CONFIG="$apt/apt.conf"
    if ! apt-get -q update >"$dossier/apt.log" 2>&1; then
        cat "$dossier/apt.log" >&2
        echo "the trixie suite of $adresse cannot be read" >&2
        exit $IGNORE
    fi
    if ! (cd "$dossier/paquets" && apt-get -q download python3-pyvisa python3-pyvisa-py \
        >>"$dossier/apt.log" 2>&1); then
        cat "$dossier/apt.log" >&2
        exit $IGNORE
    fi
    for paquet in "$dossier"/paquets/*.deb; do
        dpkg -x "$paquet" "$racine"
    done
    # Only the unpacked tree is needed from now on.
    rm -rf "$apt"
    touch "$dossier/pret"
fi

if [ $# -eq 0 ]; then
    echo "$python"
else
    PYTHONPATH="$python${PYTHONPATH:+:$PYTHONPATH}" exec "$@"
fi
