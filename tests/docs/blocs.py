#!/usr/bin/env python3
"""Every shell and Python block of README.md and docs/*.md, run as printed.

Each page runs as one shell session, its blocks in order, in a private
folder holding `build` (the programs) and `run`, with a /tmp and a /run of
its own and a network of its own (an rpcbind inside), so that a page may
start the emulator on /tmp/carte or a gateway on its usual ports.

- ```sh blocks: every command must end with status 0 (a command put in the
  background with & is only started).
- ```console blocks, in the manner of cram: `$ COMMAND` (continued on lines
  starting with `> `), then what it prints, stdout and stderr together; a
  line ending in ` (re)` is a regular expression, `...` stands for any lines,
  `[N]` for the exit status N (0 otherwise).
- ```python blocks run with every pyvisa-py on the machine: Debian 12's
  and Debian 13's (PYVISA13, from the tests' cache). A line whose comment
  says `pyvisa-py X+` or `pyvisa-py X or later` needs that version: with an
  older one, the block without that line must run, and the line must fail,
  as the page claims.
- `<!-- hors-test : REASON -->` on the line before a fence: the block cannot
  run here (a real board, systemd, a browser, sudo apt). It is counted and
  named.

Usage: blocs.py SOURCE_DIR BUILD_DIR [PYVISA13_SH CACHE] [PAGE...]
Prints one line per block, then the counts; exits 1 on any failure.
"""
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile

MARQUE_HORS_TEST = re.compile(r"^<!--\s*hors-test\s*:\s*(.*?)\s*-->\s*$")
FENCE = re.compile(r"^```(\w*)\s*$")
# A page's session ends there, whatever it still runs.
DUREE_MAX_S = 240
EXIGENCE = re.compile(r"pyvisa-py (\d+(?:\.\d+)*)(?:\+| or later)")


def blocs(chemin):
    """(line, language, lines, reason to skip or None) of each fenced block."""
    with open(chemin, encoding="utf-8") as f:
        lignes = f.read().splitlines()
    resultat, i = [], 0
    while i < len(lignes):
        m = FENCE.match(lignes[i])
        if not m:
            i += 1
            continue
        j = i + 1
        while j < len(lignes) and not lignes[j].startswith("```"):
            j += 1
        marque = MARQUE_HORS_TEST.match(lignes[i - 1]) if i > 0 else None
        resultat.append((i + 1, m.group(1), lignes[i + 1:j], marque.group(1) if marque else None))
        i = j + 1
    return resultat


def commandes_sh(lignes):
    """The block's commands, a command continued until the shell reads it whole."""
    commandes, courante = [], []
    for ligne in lignes:
        courante.append(ligne)
        texte = "\n".join(courante)
        if texte.rstrip().endswith("\\"):
            continue
        if subprocess.run(["bash", "-n"], input=texte, text=True,
                          capture_output=True).returncode != 0:
            continue
        if texte.strip() and not texte.strip().startswith("#"):
            commandes.append(texte)
        courante = []
    if courante:
        commandes.append("\n".join(courante))
    return commandes


def commandes_console(lignes):
    """(command, expected lines) of a console block."""
    commandes = []
    for ligne in lignes:
        if ligne.startswith("$ "):
            commandes.append([ligne[2:], []])
        elif ligne.startswith("> ") and commandes and not commandes[-1][1]:
            commandes[-1][0] += "\n" + ligne[2:]
        elif commandes:
            commandes[-1][1].append(ligne)
    return commandes


def version(texte):
    return tuple(int(n) for n in texte.split("."))


def concorde(attendues, obtenues):
    """Whether the lines printed match the expected ones, cram's way."""
    if not attendues:
        return True
    tete, reste = attendues[0], attendues[1:]
    if tete == "...":
        return any(concorde(reste, obtenues[k:]) for k in range(len(obtenues) + 1))
    if not obtenues:
        return False
    if tete.endswith(" (re)"):
        ok = re.fullmatch(tete[:-5], obtenues[0]) is not None
    else:
        ok = tete == obtenues[0]
    return ok and concorde(reste, obtenues[1:])


class Page:
    def __init__(self, racine, page, pythons):
        self.page, self.pythons = page, pythons
        self.etapes = []  # (line, description, command, expected or None, status expected)
        self.sautes = []
        self.fichiers = {}
        for ligne, langue, lignes, raison in blocs(os.path.join(racine, page)):
            if langue not in ("sh", "console", "python"):
                continue
            if raison is not None:
                self.sautes.append(f"{page}:{ligne} ({langue}): {raison}")
                continue
            if langue == "sh":
                for c in commandes_sh(lignes):
                    self.etapes.append((ligne, c, c, None, 0))
            elif langue == "console":
                for c, attendu in commandes_console(lignes):
                    statut = 0
                    if attendu and re.fullmatch(r"\[\d+\]", attendu[-1]):
                        statut = int(attendu.pop()[1:-1])
                    self.etapes.append((ligne, c, c, attendu, statut))
            else:
                self.python(ligne, lignes)

    def python(self, ligne, lignes):
        exigences = [version(m.group(1)) if (m := EXIGENCE.search(l)) else () for l in lignes]
        # Said on the first line, it holds for the whole block.
        entier = bool(lignes) and bool(exigences[0])
        if entier:
            exigences = [exigences[0]] * len(lignes)
        for nom, (numero, chemin) in self.pythons.items():
            environnement = f"PYTHONPATH={shlex.quote(chemin)} " if chemin else ""

            def etape(fichier, texte, description, statut, ou=ligne):
                self.fichiers[fichier] = texte + "\n"
                self.etapes.append((ou, description,
                                    f"{environnement}/usr/bin/python3 {fichier}", None, statut))

            garde = [l for l, e in zip(lignes, exigences) if e <= numero]
            if garde:
                etape(f"bloc{ligne}-{nom}.py", "\n".join(garde), f"python, pyvisa-py {nom}", 0)
            # What the page says this version lacks must fail with it.
            if entier and not garde:
                etape(f"bloc{ligne}-{nom}-manque.py", "\n".join(lignes),
                      f"python, pyvisa-py {nom} lacks this block", -1)
                continue
            for k, (l, e) in enumerate(zip(lignes, exigences)):
                if e > numero and l.strip() and not l.strip().startswith("#"):
                    avant = [x for x, ex in zip(lignes[:k], exigences) if ex <= numero]
                    etape(f"bloc{ligne}-{nom}-ligne{k + 1}.py", "\n".join(avant + [l]),
                          f"python, pyvisa-py {nom} lacks: {l.strip()}", -1, ligne + 1 + k)

    def script(self):
        parties = []
        for n, (_, _, commande, _, _) in enumerate(self.etapes):
            parties.append(f"printf '\\n@@debut {n}@@\\n'\n{commande}\n"
                           f"printf '\\n@@fin {n} %d@@\\n' $?\n")
        return "".join(parties)

    def executer(self, construction, source):
        if not self.etapes:
            return []
        # Outside /tmp, which the session hides behind its own.
        with tempfile.TemporaryDirectory(dir=construction, prefix="docs.") as dossier:
            for nom, texte in self.fichiers.items():
                with open(os.path.join(dossier, nom), "w", encoding="utf-8") as f:
                    f.write(texte)
            with open(os.path.join(dossier, "page.sh"), "w", encoding="utf-8") as f:
                f.write(self.script().replace(construction, "/mnt/c"))
            # The three folders are reached through /mnt, so that a checkout
            # or a build under /tmp stays in sight once /tmp is the page's own.
            preparation = (
                "set -u; mount -t tmpfs tmpfs /mnt; mkdir /mnt/d /mnt/c /mnt/s; "
                'mount --bind "$1" /mnt/d; mount --bind "$2" /mnt/c; mount --bind "$3" /mnt/s; '
                'set -- /mnt/d /mnt/c /mnt/s; export PATH="/mnt/c:$PATH"; '
                "mount -t tmpfs tmpfs /tmp; mount -t tmpfs tmpfs /run; "
                "ip link set lo up; rpcbind -w 2>/dev/null || rpcbind; "
                'travail=$(mktemp -d /tmp/page.XXXXXX); cp "$1"/* "$travail"; cd "$travail"; '
                'export HOME="$travail"; '
                'ln -s "$2" build; ln -s "$3/run" run; rm -f page.sh; '
                'exec bash "$1/page.sh" </dev/null >"$1/sortie" 2>&1')
            environnement = dict(os.environ, TESTCARTE_CONSTRUCTION="build", LC_ALL="C.UTF-8",
                                 PATH=f"{construction}:/usr/bin:/bin:/usr/sbin:/sbin",
                                 QT_QPA_PLATFORM="offscreen")
            environnement.pop("PYTHONPATH", None)
            session = subprocess.Popen(
                ["unshare", "--mount", "--net", "--pid", "--fork", "--mount-proc",
                 "bash", "-c", preparation, "page", dossier, construction, source],
                env=environnement, start_new_session=True)
            try:
                session.wait(timeout=DUREE_MAX_S)
            except subprocess.TimeoutExpired:
                os.killpg(session.pid, signal.SIGKILL)
                session.wait()
            with open(os.path.join(dossier, "sortie"), "rb") as f:
                sortie = f.read()
        return self.juger(sortie.decode("utf-8", "replace"))

    def juger(self, sortie):
        resultats = []
        morceaux = re.split(r"\n?@@debut (\d+)@@\n", sortie)
        vus = {}
        for k in range(1, len(morceaux) - 1, 2):
            n, texte = int(morceaux[k]), morceaux[k + 1]
            fin = re.search(r"\n?@@fin \d+ (\d+)@@\n?", texte)
            vus[n] = (texte[:fin.start()] if fin else texte, int(fin.group(1)) if fin else None)
        for n, (ligne, description, _, attendu, statut) in enumerate(self.etapes):
            ou = f"{self.page}:{ligne}: {description.splitlines()[0]}"
            if n not in vus or vus[n][1] is None:
                resultats.append((False, f"{ou}: never ended"))
                continue
            texte, obtenu = vus[n]
            if statut < 0:
                ok = obtenu != 0
                raison = "ran, though the page says it fails with this version"
            else:
                ok = obtenu == statut
                raison = f"ended with {obtenu}, not {statut}"
                if ok and attendu is not None and not concorde(attendu, texte.splitlines()):
                    ok, raison = False, "printed something else than the page shows"
            if not ok:
                detail = "\n".join("    | " + l for l in texte.splitlines()[-15:])
                resultats.append((False, f"{ou}: {raison}\n{detail}"))
            else:
                resultats.append((True, ou))
        return resultats


def pythons_disponibles(pyvisa13, cache):
    """pyvisa-py versions on the machine: name -> (version, PYTHONPATH)."""
    pythons = {}
    trouve = subprocess.run(["/usr/bin/python3", "-c",
                             "import importlib.metadata as m; print(m.version('pyvisa-py'))"],
                            capture_output=True, text=True)
    if trouve.returncode == 0:
        v = trouve.stdout.strip()
        pythons[v] = (version(".".join(v.split(".")[:2])), "")
    if pyvisa13:
        chemin = subprocess.run(["sh", pyvisa13, cache], capture_output=True, text=True)
        if chemin.returncode == 0:
            p = chemin.stdout.strip()
            v = subprocess.run(["/usr/bin/python3", "-c",
                                "import importlib.metadata as m; print(m.version('pyvisa-py'))"],
                               capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=p))
            if v.returncode == 0:
                nom = v.stdout.strip()
                pythons[nom] = (version(".".join(nom.split(".")[:2])), p)
    return pythons


def main():
    racine, construction = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    reste = sys.argv[3:]
    pyvisa13 = cache = None
    if len(reste) >= 2 and reste[0].endswith(".sh"):
        pyvisa13, cache, reste = reste[0], os.path.abspath(reste[1]), reste[2:]
    if os.geteuid() != 0:
        print("root needed for private namespaces")
        return 77
    pages = reste or ["README.md"] + sorted(
        os.path.join("docs", p) for p in os.listdir(os.path.join(racine, "docs"))
        if p.endswith(".md"))
    pythons = pythons_disponibles(pyvisa13, cache)
    print("pyvisa-py here: " + (", ".join(sorted(pythons)) or "none"))
    echecs, passes, sautes = [], 0, []
    for page in pages:
        p = Page(racine, page, pythons)
        sautes += p.sautes
        for ok, texte in p.executer(construction, racine):
            print(("ok   " if ok else "FAIL ") + texte)
            if ok:
                passes += 1
            else:
                echecs.append(texte)
    for s in sautes:
        print(f"skip {s}")
    print(f"{len(pages)} pages: {passes} commands ran as printed, {len(echecs)} failed, "
          f"{len(sautes)} blocks marked hors-test")
    return 1 if echecs else 0


if __name__ == "__main__":
    sys.exit(main())
