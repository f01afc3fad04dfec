# Shared by ./run, ./test and bench/run: installs what is missing, and builds.

racine="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# The Debian packages the build and the tool need (librsvg2-bin renders the icon).
paquets_base=(cmake ninja-build g++ qt6-base-dev qt6-serialport-dev libedit-dev libgl-dev
    fonts-liberation qt6-translations-l10n librsvg2-bin libtirpc-dev qt6-httpserver-dev
    qt6-websockets-dev libavahi-client-dev)

installer() {
    local manquants=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || manquants+=("$p")
    done
    [ ${#manquants[@]} -eq 0 ] && return 0
    echo "Installation : ${manquants[*]}"
    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get update -qq
    "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${manquants[@]}" >/dev/null
}

# construire DOSSIER TYPE [options cmake...] [--target CIBLE...]
construire() {
    local dossier="$1" type="$2"
    shift 2
    local options=() cibles=()
    while [ $# -gt 0 ]; do
        if [ "$1" = "--target" ]; then
            shift
            cibles=("$@")
            break
        fi
        options+=("$1")
        shift
    done
    # A compiler cache, when the machine has one, shared by every checkout.
    if command -v ccache >/dev/null; then
        export CCACHE_BASEDIR="$racine" CCACHE_NOHASHDIR=1
        options=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache "${options[@]}")
    fi
    cmake -S "$racine" -B "$dossier" -G Ninja -DCMAKE_BUILD_TYPE="$type" "${options[@]}" >/dev/null
    if [ ${#cibles[@]} -gt 0 ]; then
        cmake --build "$dossier" --target "${cibles[@]}"
    else
        cmake --build "$dossier"
    fi
}
