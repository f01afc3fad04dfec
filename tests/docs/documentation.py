#!/usr/bin/env python3
"""The documentation a user reads, checked against the programs.

- Every long option that a program's --help lists appears in its manual page
  (packaging/man/PROGRAM.1.in) and on its face's page in docs/.
- Every relative link of README.md and docs/*.md leads to a file, and its
  anchor, when it has one, to a heading of that file.
- README.md stays a landing page, at most 150 lines; the rest goes in docs/.
- No heading and no paragraph is in French: the pages are in English, and
  the tool's French texts are quoted, in code or between « and ».

Usage: documentation.py SOURCE_DIR PROGRAM=PATH...
       documentation.py --liens DIR   (the links alone, e.g. of the installed pages)
Each failure is one line that says what is missing where, e.g.
  docs/gateway.md lacks --hislip (testcarte-passerelle --help)
"""
import os
import re
import subprocess
import sys

# For each program: its manual page, and its options' pages in docs/, the
# first pattern that matches an option giving its page.
PROGRAMMES = {
    "testcarte": ("packaging/man/testcarte.1.in", [(r"", "docs/window.md")]),
    "testcarte-cli": ("packaging/man/testcarte-cli.1.in", [(r"", "docs/cli.md")]),
    "testcarte-passerelle": (
        "packaging/man/testcarte-passerelle.1.in",
        [
            (r"^--prologix-", "docs/prologix.md"),
            (r"^--(socket|web|mdns|releve)", "docs/lan.md"),
            (r"", "docs/gateway.md"),
        ],
    ),
    "testcarte-sim": ("packaging/man/testcarte-sim.1.in", [(r"", "docs/emulator.md")]),
}

# The README is a landing page.
LONGUEUR_README = 150

# Words of French prose, rare in English: two of them outside the quotes make
# a paragraph French.
MOTS_OUTILS = {
    "les", "des", "une", "est", "avec", "dans", "pour", "sur", "et", "du", "aux", "qui",
    "que", "pas", "le", "la", "de", "un", "au", "ne", "vous", "sont",
}

# Words that French headings hold; one is enough there.
MOTS_FRANCAIS = MOTS_OUTILS | {
    "quand", "vu", "comme", "réseau", "compatibilité", "installer", "carte", "trouvée",
    "passerelle", "n'est", "être",
}


# Qt's own English in a --help: the help reads in French throughout.
ANGLAIS_DE_QT = ("Usage:", "Options:", "Displays help", "Displays version", "Arguments:")


def options_de_l_aide(chemin, echecs=None):
    """The long options of PROGRAM --help, in order; Qt's English noted in echecs."""
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", LC_ALL="C.UTF-8")
    sortie = subprocess.run([chemin, "--help"], capture_output=True, text=True, env=env,
                            timeout=60)
    if sortie.returncode != 0:
        raise RuntimeError(f"{chemin} --help ended with {sortie.returncode}: {sortie.stderr}")
    if echecs is not None:
        for mot in ANGLAIS_DE_QT:
            if mot in sortie.stdout:
                echecs.append(f"{os.path.basename(chemin)} --help holds Qt's English « {mot} »")
    options = []
    for ligne in sortie.stdout.splitlines():
        # An option's line: two spaces, its short names, then its long one.
        trouve = re.match(r"^  (?:-\S+, )*(--[A-Za-z0-9][A-Za-z0-9-]*)", ligne)
        if trouve and trouve.group(1) not in options:
            options.append(trouve.group(1))
    return options


def texte_du_manuel(chemin):
    """The manual page's source with roff escapes undone enough to find options."""
    with open(chemin, encoding="utf-8") as f:
        texte = f.read()
    texte = re.sub(r"\\f[BIRP]|\\f\(..|\\&|\\c", "", texte)
    return texte.replace("\\-", "-")


def mentionne(texte, option):
    return re.search(r"(?<![\w-])" + re.escape(option) + r"(?![\w-])", texte) is not None


def sans_code(texte):
    """The Markdown without its fenced blocks, line count kept."""
    lignes, dans_bloc = [], False
    for ligne in texte.splitlines():
        if re.match(r"^\s*```", ligne):
            dans_bloc = not dans_bloc
            lignes.append("")
        else:
            lignes.append("" if dans_bloc else ligne)
    return lignes


def titres(lignes):
    return [(n, m.group(2)) for n, ligne in enumerate(lignes, 1)
            if (m := re.match(r"^(#{1,6})\s+(.*?)\s*#*\s*$", ligne))]


def ancre(titre):
    """The anchor GitHub gives a heading."""
    titre = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", titre)
    titre = re.sub(r"[^\w\- ]", "", titre.lower())
    return titre.replace(" ", "-")


def ancres(chemin, cache={}):
    if chemin not in cache:
        with open(chemin, encoding="utf-8") as f:
            vues, liste = {}, set()
            for _, titre in titres(sans_code(f.read())):
                base = ancre(titre)
                n = vues.get(base, 0)
                vues[base] = n + 1
                liste.add(base if n == 0 else f"{base}-{n}")
        cache[chemin] = liste
    return cache[chemin]


def verifier_liens(racine, page, echecs):
    chemin = os.path.join(racine, page)
    with open(chemin, encoding="utf-8") as f:
        lignes = sans_code(f.read())
    for numero, ligne in enumerate(lignes, 1):
        ligne = re.sub(r"`[^`]*`", "", ligne)
        cibles = re.findall(r"\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)", ligne)
        cibles += re.findall(r"^\s*\[[^\]]+\]:\s*(\S+)", ligne)
        for cible in cibles:
            if re.match(r"^[a-z][a-z0-9+.-]*:", cible):
                continue  # http:, https:, mailto:
            fichier, _, fragment = cible.partition("#")
            vise = os.path.normpath(os.path.join(os.path.dirname(chemin), fichier)) \
                if fichier else chemin
            if not os.path.exists(vise):
                echecs.append(f"{page}:{numero}: the link {cible} leads to no file")
            elif fragment and vise.endswith(".md") and fragment not in ancres(vise):
                echecs.append(f"{page}:{numero}: the link {cible} names no heading of "
                              f"{os.path.relpath(vise, racine)}")


def hors_citations(texte):
    """The words of a text outside its code, its « » quotes and its link targets."""
    nu = re.sub(r"`[^`]*`|«[^»]*»|\]\([^)]*\)", "", texte, flags=re.S).lower()
    return set(re.findall(r"[\w']+", nu))


def verifier_langue(racine, page, echecs):
    with open(os.path.join(racine, page), encoding="utf-8") as f:
        lignes = sans_code(f.read())
    for numero, titre in titres(lignes):
        francais = sorted(hors_citations(titre) & MOTS_FRANCAIS)
        if francais:
            echecs.append(f"{page}:{numero}: the heading \"{titre}\" is in French "
                          f"({', '.join(francais)}); the pages are in English")
    debut = 1
    for numero, ligne in enumerate(lignes + [""], 1):
        if ligne.strip():
            continue
        paragraphe = "\n".join(lignes[debut - 1:numero - 1])
        francais = sorted(hors_citations(paragraphe) & MOTS_OUTILS)
        if len(francais) >= 2:
            echecs.append(f"{page}:{debut}: this paragraph reads as French "
                          f"({', '.join(francais)}); quote the tool's texts in « » or code")
        debut = numero + 1


def liens_seuls(racine):
    """The relative links of DIR/README.md and DIR/docs/*.md, and nothing else."""
    echecs = []
    pages = ["README.md"] + sorted(
        os.path.join("docs", p) for p in os.listdir(os.path.join(racine, "docs"))
        if p.endswith(".md"))
    for page in pages:
        verifier_liens(racine, page, echecs)
    for echec in echecs:
        print(f"FAIL: {echec}")
    return 1 if echecs else 0


def main():
    if sys.argv[1] == "--liens":
        return liens_seuls(sys.argv[2])
    racine = sys.argv[1]
    chemins = dict(a.split("=", 1) for a in sys.argv[2:])
    echecs = []
    for programme, (manuel, pages) in PROGRAMMES.items():
        if programme not in chemins:
            continue
        texte_manuel = texte_du_manuel(os.path.join(racine, manuel))
        textes = {}
        for option in options_de_l_aide(chemins[programme], echecs):
            if not mentionne(texte_manuel, option):
                echecs.append(f"{manuel} lacks {option} ({programme} --help)")
            page = next(p for motif, p in pages if re.search(motif, option))
            if page not in textes:
                with open(os.path.join(racine, page), encoding="utf-8") as f:
                    textes[page] = f.read()
            if not mentionne(textes[page], option):
                echecs.append(f"{page} lacks {option} ({programme} --help)")
    pages = ["README.md"] + sorted(
        os.path.join("docs", p) for p in os.listdir(os.path.join(racine, "docs"))
        if p.endswith(".md"))
    with open(os.path.join(racine, "README.md"), encoding="utf-8") as f:
        longueur = len(f.read().splitlines())
    if longueur > LONGUEUR_README:
        echecs.append(f"README.md has {longueur} lines, over {LONGUEUR_README}: move the detail "
                      f"to its page in docs/ and link to it")
    for page in pages:
        verifier_liens(racine, page, echecs)
        verifier_langue(racine, page, echecs)
    for echec in echecs:
        print(f"FAIL: {echec}")
    print(f"{len(pages)} pages, {len(chemins)} programs checked, {len(echecs)} failures")
    return 1 if echecs else 0


if __name__ == "__main__":
    sys.exit(main())
