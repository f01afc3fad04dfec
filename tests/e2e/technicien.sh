#!/usr/bin/env bash
# End to end, as a technician: the built tool against the built emulator over
# pseudo-terminals, driven with real X input under Xvfb, read back through the
# panes' "Copier le contenu de la fenêtre" and the X clipboard, through the
# accessibility tree as a screen reader sees it (AT-SPI), and through the
# pixels of a screenshot. A window manager runs on the display, as on a
# technician's desktop: it frames the windows and gives the focus to the
# dialogs and message boxes as they open.
#
# Usage: technicien.sh TESTCARTE TESTCARTE-SIM
set -uo pipefail
outil="$1"
sim="$2"
ici="$(cd "$(dirname "$0")" && pwd)"
for commande in Xvfb openbox xprop xwininfo xdotool xclip import dbus-run-session; do
    command -v "$commande" >/dev/null || { echo "SKIP: $commande is missing"; exit 77; }
done
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || { echo "SKIP: python3-pyatspi is missing"; exit 77; }
# A session bus of our own, for the accessibility bus.
if [ -z "${TESTCARTE_E2E_BUS:-}" ]; then
    export TESTCARTE_E2E_BUS=1
    exec dbus-run-session -- bash "$0" "$@" 2> >(grep -v -e 'fd limit' -e 'Activating service' -e 'Successfully activated' >&2)
fi
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
arbre() { /usr/bin/python3 "$ici/arbre.py" 2>/dev/null; }
nom_de() { # nom_de ROLE PREFIX: the name of the first object of that role whose name starts so
    local nom=""
    for _ in $(seq 20); do # the tree fills in once the accessibility bus has started
        nom="$(arbre | awk -F'|' -v r="$1" -v p="$2" '$1 == r && index($2, p) == 1 { print $2; exit }')"
        [ -n "$nom" ] && break
        sleep 0.25
    done
    printf '%s' "$nom"
}
texte_de() { # texte_de ROLE NAME: the text an object holds
    arbre | awk -F'|' -v r="$1" -v n="$2" '$1 == r && $2 == n { print $4; exit }'
}
place_de() { # place_de ROLE NAME: "x,y" within the window's client area
    arbre | awk -F'|' -v r="$1" -v n="$2" -v ox="$ox" -v oy="$oy" \
        '$1 == r && $2 == n { split($3, g, ","); print g[1] - ox "," g[2] - oy "," g[3] "," g[4]; exit }'
}

dossier="$(mktemp -d)"
pids=()
nettoyer() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$dossier"
}
trap nettoyer EXIT
echecs=0
reussites=0
verifier() { # verifier DESCRIPTION ATTENDU OBTENU
    if [ "$2" == "$3" ]; then
        reussites=$((reussites + 1))
        echo "PASS: $1"
    else
        echecs=$((echecs + 1))
        printf 'FAIL: %s\n  expected: %q\n  actual:   %q\n' "$1" "$2" "$3"
    fi
}

# A display of our own.
for n in $(seq 90 120); do [ -e "/tmp/.X11-unix/X$n" ] || break; done
export DISPLAY=":$n"
Xvfb "$DISPLAY" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.05; done
# The window manager, with its stock settings only, then its sign on the root
# window that it has taken the display.
mkdir -p "$dossier/config"
XDG_CONFIG_HOME="$dossier/config" openbox --sm-disable >"$dossier/openbox.log" 2>&1 &
pids+=($!)
gestionnaire=""
for _ in $(seq 100); do
    gestionnaire="$(xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -oE '0x[0-9a-f]+$')"
    [ -n "$gestionnaire" ] && break
    sleep 0.05
done
verifier "a window manager runs" "Openbox" \
    "$([ -n "$gestionnaire" ] && xprop -id "$gestionnaire" _NET_WM_NAME | cut -d'"' -f2)"

# A silent device on COM2, the board on COM3.
"$sim" --muette --link "$dossier/muette" >/dev/null &
pids+=($!)
"$sim" --instrument 5 --instrument 12=+42.0 --accuse-sonde OK --err4-ms 0 --mesure-ms 1500 \
    --link "$dossier/carte" >/dev/null &
carte=$!
pids+=($carte)
for _ in $(seq 100); do [ -e "$dossier/carte" ] && [ -e "$dossier/muette" ] && break; sleep 0.05; done

export QT_QPA_PLATFORM=xcb
TESTCARTE_PORTS="/nonexistent/tty:$dossier/muette:$dossier/carte" "$outil" \
    --journal "$dossier/journal" 2>"$dossier/outil.err" &
outil_pid=$!
pids+=($outil_pid)
fenetre="$(xdotool search --sync --onlyvisible --name '^Test carte GPIB$' | head -n 1)"
# The client area's place on the screen. xdotool's geometry counts a
# window manager's frame twice; xwininfo's does not.
ox="$(xwininfo -id "$fenetre" | awk '/Absolute upper-left X/ { print $NF }')"
oy="$(xwininfo -id "$fenetre" | awk '/Absolute upper-left Y/ { print $NF }')"
# The frame around it, left right top bottom, once the manager has said.
cadre=""
for _ in $(seq 40); do
    cadre="$(xprop -id "$fenetre" _NET_FRAME_EXTENTS | grep -oE '[0-9]+, [0-9]+, [0-9]+, [0-9]+' | tr -d ,)"
    [ -n "$cadre" ] && break
    sleep 0.05
done
read -r gauche _ haut _ <<<"${cadre:-0 0 0 0}"
verifier "the window is framed" "oui" "$([ "$haut" -gt 0 ] && echo oui || echo non)"
verifier "the window, its frame included, is centred on the screen" "350,312" \
    "$((ox - gauche)),$((oy - haut))"

cliquer() { # cliquer X Y [BOUTON]: a point of the window's client area
    xdotool mousemove $((ox + $1)) $((oy + $2)) click "${3:-1}"
}
# A text field clicked, then typed into once it has the focus: a window
# manager sees the click first and passes it on, so keys sent at once could
# overtake it and land in the field before.
cliquer_champ() { # cliquer_champ X Y NAME
    cliquer "$1" "$2"
    for _ in $(seq 20); do
        arbre | awk -F'|' -v n="$3" '$1 == "text" && $2 == n && $5 == "focus" { t = 1 } END { exit !t }' && return
        sleep 0.1
    done
    echo "note: $3 did not get the focus"
}
copier() { # copier X Y: the pane under X Y, through its menu and the clipboard
    printf '' | xclip -selection clipboard >/dev/null 2>&1
    cliquer "$1" "$2" 3
    sleep 0.3
    xdotool key Down Down Return
    sleep 0.3
    xclip -o -selection clipboard 2>/dev/null
}
aff1() { copier 144 100; }
aff2() { copier 424 100; }
attendre() { # attendre DESCRIPTION ATTENDU COMMANDE...: retries for a few seconds, a loaded machine is slow
    local description="$1" attendu="$2" obtenu=""
    shift 2
    for _ in $(seq 10); do
        obtenu="$("$@")"
        [ "$obtenu" == "$attendu" ] && break
        sleep 0.5
    done
    verifier "$description" "$attendu" "$obtenu"
}
pixel_voyant() {
    import -window root -crop 1x1+$((ox + 540))+$((oy + 315)) -depth 8 txt:- | grep -oE '#[0-9A-F]{6}' | head -n 1
}
dernier_aff2() { aff2 | tail -n 1; }
# The first visible window whose title matches, polled TRIES times DELAY s
# apart; nothing when none shows.
fenetre_visible() {
    local id=""
    for _ in $(seq "$2"); do
        id="$(xdotool search --onlyvisible --name "$1" | head -n 1)"
        [ -n "$id" ] && break
        sleep "$3"
    done
    echo "$id"
}
config_aff2() { aff2 | grep -F 'Interface GPIB address'; }

# The scan's dialog, while it runs: its caption exactly, nothing added to it.
balayage="$(fenetre_visible '^Recherche des adresses' 100 0.05)"
verifier "the scan dialog's title" "Recherche des adresses sur le bus..." \
    "$([ -n "$balayage" ] && xdotool getwindowname "$balayage")"

# The scan takes about 2.5 s after discovery.
liste=""
for _ in $(seq 40); do
    liste="$(aff2)"
    [[ "$liste" == *"---> 12"* ]] && break
    sleep 0.5
done
verifier "scan listing" $'Adresse(s) utilisée(s) sur le bus :\n---> 0 (Contrôleur)\n---> 5\n---> 12' "$liste"

# What a screen reader reads: the status texts, and the controls in place.
verifier "the board found behind a silent device" "La carte GPIB est connectée au port N°3" \
    "$(nom_de label 'La carte GPIB')"
verifier "the board's response delay" "Délai de réponse: 15 S" "$(nom_de label 'Délai de réponse')"
verifier "the board's address" "Adresse: 0" "$(nom_de label 'Adresse: ')"
verifier "place of Afficher la configuration en cours" "300,194,250,17" \
    "$(place_de 'push button' 'Afficher la configuration en cours')"
verifier "place of Recevoir (Enter)" "24,286,240,17" "$(place_de 'push button' 'Recevoir (Enter)')"
verifier "place of the address field" "184,190,33,21" "$(place_de text "Adresse d'instrument")"
verifier "place of Relais 2 T" "488,284,62,17" "$(place_de 'push button' 'Relais 2 T')"

# A query to instrument 5, then "Recevoir (Enter)".
xdotool windowfocus --sync "$fenetre"
cliquer_champ 200 200 "Adresse d'instrument" # Edit1
xdotool type --delay 50 "5"
cliquer_champ 144 242 "Texte à envoyer" # Edit2
xdotool type --delay 20 "*IDN?"
xdotool key Return # valider, the default button
sleep 0.3
cliquer 144 294 # enter
attendre "query then Recevoir (Enter)" "TESTCARTE,INSTRUMENT EMULE,0,1.0" aff1

cliquer 224 312 # status
attendre "Status" $'TESTCARTE,INSTRUMENT EMULE,0,1.0\n01h     (00000001b)' aff1

cliquer 393 292 # rel1t
attendre "relay 1 to work" "Le relais N°1 est au travail" dernier_aff2

cliquer 425 202 # config
attendre "the configuration shown" "Interface GPIB address:........... 0" config_aff2

# "Changer l'adresse de la carte GPIB": its dialog's caption is exact, and
# Enter on "Annuler" cancels: nothing goes to the board.
cliquer 425 220 # BitBtn4
saisie="$(fenetre_visible '^Adresse contr' 40 0.1)"
verifier "the value dialog's title" "Adresse contrôleur" \
    "$([ -n "$saisie" ] && xdotool getwindowname "$saisie")"
if [ -n "$saisie" ]; then
    xdotool windowfocus --sync "$saisie"
    xdotool type --delay 50 "7"
    xdotool key Tab Tab Return # valider, then Annuler
fi
sleep 0.5
verifier "Enter on Annuler closes the dialog" "" \
    "$(xdotool search --onlyvisible --name '^Adresse contr' | head -n 1)"
verifier "Enter on Annuler changes nothing" "Adresse: 0" "$(nom_de label 'Adresse: ')"
xdotool windowfocus --sync "$fenetre"

# Held clicks across a dialog: during a slow "Recevoir" from instrument 12,
# "Changer l'adresse..." then "Interface clear (IFC)". The address dialog
# opens once the reading is in; IFC waits for the whole handler before it,
# its dialog and its message box included.
envois() { grep -oE 'envoi [0-9]+ (controller\(07\)|clear)' "$dossier/journal" | cut -d' ' -f3 | tr '\n' ' '; }
cliquer_champ 200 200 "Adresse d'instrument" # Edit1
xdotool key End BackSpace BackSpace
xdotool type --delay 50 "12"
cliquer 144 294 # enter, answered in 1.5 s
sleep 0.2
cliquer 425 220 # BitBtn4, held
cliquer 362 274 # ifc, held
saisie="$(fenetre_visible '^Adresse contr' 60 0.1)"
verifier "the address dialog after the reading" "oui" "$([ -n "$saisie" ] && echo oui || echo non)"
verifier "the reading came before the dialog" "oui" \
    "$(grep -qE 'réception [0-9]+ \+42\.0' "$dossier/journal" && echo oui || echo non)"
verifier "nothing sent while the dialog is open" "" "$(envois)"
if [ -n "$saisie" ]; then
    xdotool windowfocus --sync "$saisie"
    xdotool type --delay 50 "07"
    xdotool key Return # valider
fi
boite=""
for _ in $(seq 40); do
    boite="$(xdotool search --onlyvisible --name '^Test carte GPIB$' | grep -v "^$fenetre\$" | head -n 1)"
    [ -n "$boite" ] && break
    sleep 0.1
done
verifier "the address message box" "oui" "$([ -n "$boite" ] && echo oui || echo non)"
verifier "IFC still held behind the message box" "controller(07) " "$(envois)"
if [ -n "$boite" ]; then
    xdotool windowfocus --sync "$boite" key Return
fi
attendre "IFC once the address handler has ended" "IFC Ok" dernier_aff2
verifier "the board got them in the click order" "controller(07) clear " "$(envois)"
xdotool windowfocus --sync "$fenetre"
cliquer_champ 200 200 "Adresse d'instrument" # Edit1 back to instrument 5
xdotool key End BackSpace BackSpace
xdotool type --delay 50 "5"

# A dead key then a letter (^ then e) composes "ê": the text field takes it,
# the emptied address field does not. The display's layout has no dead key:
# xdotool binds one to a spare key code for the press and unbinds it after,
# and a loaded window may read the keyboard map once it is unbound already,
# then sees the bare "e" alone. The field's text tells which came: after
# such a miss the pair is typed again, once the "e" is gone.
texte_envoye() { texte_de text "Texte à envoyer"; }
texte_change() { # texte_change AVANT: the field's text once it is no longer AVANT
    local t=""
    for _ in $(seq 50); do
        t="$(texte_envoye)"
        [ "$t" != "$1" ] && break
        sleep 0.1
    done
    echo "$t"
}
cliquer_champ 144 242 "Texte à envoyer" # Edit2
compose=""
for _ in $(seq 5); do
    xdotool key End dead_circumflex e
    compose="$(texte_change "*IDN?")"
    [ "$compose" = "*IDN?e" ] || break
    echo "note: the dead key was missed, typed again"
    xdotool key BackSpace
    texte_change "*IDN?e" >/dev/null
done
verifier "a composed character in the text field" "*IDN?ê" "$compose"
cliquer_champ 200 200 "Adresse d'instrument" # Edit1
xdotool key End BackSpace dead_circumflex e
attendre "a composed character in the text field, still" "*IDN?ê" texte_envoye
verifier "no composed character in the address field" "" "$(texte_de text "Adresse d'instrument")"

# SRQ asserted: the lamp turns red within about a second.
verifier "the SRQ lamp is grey" "#A0A0A4" "$(pixel_voyant)"
kill -USR1 "$carte"
attendre "the SRQ lamp turns red" "#FF0000" pixel_voyant

# The board unplugged: the link-lost message, then the process ends.
kill -USR2 "$carte"
boite=""
for _ in $(seq 60); do
    boite="$(xdotool search --onlyvisible --name '^Test carte GPIB$' | grep -v "^$fenetre\$" | head -n 1)"
    [ -n "$boite" ] && break
    sleep 0.1
done
verifier "a message box after the unplug" "oui" "$([ -n "$boite" ] && echo oui || echo non)"
verifier "the link-lost message" "La communication a été perdue, vous devrez relancer le programme" \
    "$(nom_de label 'La communication a été')"
if [ -n "$boite" ]; then
    xdotool windowfocus --sync "$boite" key Return
fi
fin="non"
for _ in $(seq 50); do
    kill -0 "$outil_pid" 2>/dev/null || { fin="oui"; break; }
    sleep 0.1
done
verifier "the process ends after the message" "oui" "$fin"

echo "$reussites passed, $echecs failed"
[ "$echecs" -eq 0 ]
