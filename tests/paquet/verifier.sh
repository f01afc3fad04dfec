#!/usr/bin/env bash
# The installed face of the tool, checked as a desktop and dpkg see it: the
# menu entry and the metainfo validate, the manual pages render without
# warnings, the Debian package builds and holds every file, and the tree it
# unpacks runs and is found where the desktop looks.
#
# Usage: verifier.sh BUILD_DIR (a configured build tree; the package is made there)
set -uo pipefail
construction="$(cd "$1" && pwd)"
for commande in desktop-file-validate appstreamcli man groff dpkg-deb dpkg-shlibdeps file; do
    command -v "$commande" >/dev/null || { echo "FAIL: $commande is missing"; exit 1; }
done

echecs=0
reussites=0
verifier() { # verifier DESCRIPTION COMMAND...: passes when the command succeeds
    local description="$1"
    shift
    local sortie
    if sortie="$("$@" 2>&1)"; then
        reussites=$((reussites + 1))
        echo "PASS: $description"
    else
        echecs=$((echecs + 1))
        echo "FAIL: $description"
        [ -n "$sortie" ] && printf '%s\n' "$sortie" | sed 's/^/  /'
    fi
}
silencieux() { # silencieux COMMAND...: succeeds when the command succeeds and says nothing
    local sortie
    sortie="$("$@" 2>&1)" && [ -z "$sortie" ] || { printf '%s\n' "$sortie"; return 1; }
}
egal() { # egal EXPECTED ACTUAL
    [ "$1" == "$2" ] || { printf 'expected: %q\nactual:   %q\n' "$1" "$2"; return 1; }
}
page_sans_avertissement() { # the page as man shows it on an 80-column terminal, and groff's checks
    local avertissements
    avertissements="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=all -E UTF-8 -l "$1" 2>&1 >/dev/null &&
        zcat -f "$1" | LC_ALL=C.UTF-8 groff -man -ww -z -K utf8 -Tutf8 2>&1)" &&
        [ -z "$avertissements" ] || { printf '%s\n' "$avertissements"; return 1; }
}

cache() { sed -n "s/^$1:[A-Z]*=//p" "$construction/CMakeCache.txt"; }
id="$(cache TESTCARTE_ID)"
version="$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$construction/CPackConfig.cmake")"
programmes=(testcarte testcarte-sim)
[ -x "$construction/testcarte-cli" ] && programmes+=(testcarte-cli)
[ -x "$construction/testcarte-passerelle" ] && programmes+=(testcarte-passerelle)

echo "== the package"
rm -f "$construction"/testcarte_*.deb
if ! journal="$(cmake --build "$construction" --target package 2>&1)"; then
    printf '%s\nFAIL: the package does not build\n' "$journal"
    exit 1
fi
paquet="$construction/testcarte_${version}_amd64.deb"
verifier "the package is testcarte_${version}_amd64.deb" test -f "$paquet"
[ -f "$paquet" ] || exit 1
verifier "its version is project()'s" egal "$version" "$(dpkg-deb -f "$paquet" Version)"
depend="$(dpkg-deb -f "$paquet" Depends)"
for dependance in fonts-liberation qt6-translations-l10n libqt6widgets6 libqt6serialport6 \
    libqt6httpserver6 libqt6websockets6 libavahi-client3; do
    verifier "it depends on $dependance" grep -q "\b$dependance\b" <<<"$depend"
done
for champ in Maintainer Description; do
    verifier "it has a $champ" test -n "$(dpkg-deb -f "$paquet" "$champ")"
done
verifier "it has a long description" test "$(dpkg-deb -f "$paquet" Description | wc -l)" -gt 3

contenu="$(dpkg-deb -c "$paquet" | awk '{ print $NF }')"
attendus=(
    usr/share/applications/$id.desktop
    usr/share/metainfo/$id.metainfo.xml
    usr/share/icons/hicolor/scalable/apps/testcarte.svg
    usr/share/icons/hicolor/48x48/apps/testcarte.png
    usr/share/icons/hicolor/256x256/apps/testcarte.png
    usr/share/doc/testcarte/copyright
    usr/share/doc/testcarte/README.md
    usr/share/doc/testcarte/examples/99-carte-gpib.rules
)
# The pages the README links to, beside it as in the source tree.
for page in "$(dirname "$0")"/../../docs/*.md; do
    attendus+=(usr/share/doc/testcarte/docs/$(basename "$page"))
done
for programme in "${programmes[@]}"; do
    attendus+=(usr/bin/$programme usr/share/man/man1/$programme.1.gz)
done
if [ -x "$construction/testcarte-passerelle" ]; then
    attendus+=(usr/lib/systemd/system/testcarte-passerelle.service
        usr/share/doc/testcarte/examples/testcarte-passerelle.avahi.service)
    verifier "it recommends rpcbind" grep -q "\brpcbind\b" <<<"$(dpkg-deb -f "$paquet" Recommends)"
fi
for fichier in "${attendus[@]}"; do
    verifier "dpkg-deb -c lists $fichier" grep -qx "\./$fichier" <<<"$contenu"
done

echo "== the unpacked tree"
arbre="$(mktemp -d)"
trap 'rm -rf "$arbre"' EXIT
dpkg-deb -x "$paquet" "$arbre"
for programme in "${programmes[@]}"; do
    # No display: --version must not need one.
    verifier "$programme --version" egal "$programme $version" \
        "$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$arbre/usr/bin/$programme" --version 2>&1)"
    verifier "man $programme renders without warnings" \
        page_sans_avertissement "$arbre/usr/share/man/man1/$programme.1.gz"
done

verifier "the installed pages link to no file the package lacks" \
    /usr/bin/python3 "$(dirname "$0")/../docs/documentation.py" --liens "$arbre/usr/share/doc/testcarte"

bureau="$arbre/usr/share/applications/$id.desktop"
metainfo="$arbre/usr/share/metainfo/$id.metainfo.xml"
verifier "desktop-file-validate" silencieux desktop-file-validate "$bureau"
verifier "appstreamcli validate --no-net" appstreamcli validate --no-net "$metainfo"
champ() { sed -n "s/^$1=//p" "$bureau"; }
verifier "the menu entry is named Test carte GPIB" egal "Test carte GPIB" "$(champ Name)"
verifier "the menu entry starts the installed program" test -x "$arbre/usr/bin/$(champ Exec)"
icone="$(champ Icon)"
verifier "the menu entry's icon is in hicolor, scalable" \
    test -f "$arbre/usr/share/icons/hicolor/scalable/apps/$icone.svg"
for taille in 48 256; do
    verifier "the menu entry's icon is in hicolor, $taille px" \
        grep -q "PNG image data, $taille x $taille," \
        <<<"$(file "$arbre/usr/share/icons/hicolor/${taille}x$taille/apps/$icone.png")"
done
verifier "the metainfo launches the menu entry" \
    grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo"
verifier "the metainfo's release is the package's version" \
    grep -q "<release version=\"$version\"" "$metainfo"
verifier "the metainfo's licences" grep -q "<project_license>MIT</project_license>" "$metainfo"

echo "$reussites passed, $echecs failed"
[ "$echecs" -eq 0 ]
