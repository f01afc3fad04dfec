#!/usr/bin/python3
"""Board models that pace, split, echo and add to their replies as real
boards and bridges do, each tried through the command line and through the
gateway: every reply must reach the command it answers, and the lines no
command asked for must be reported.

Usage: formes.py CLI GATEWAY SIMULATOR. Exits 77 when pyvisa-py or a port
mapper is missing."""

import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxi11brut as brut  # noqa: E402

CLI, PASSERELLE, SIMULATEUR = sys.argv[1], sys.argv[2], sys.argv[3]
IGNORE = 77
IDN5 = "TESTCARTE,INSTRUMENT EMULE,0,1.0"

pyvisa = brut.exiger_pyvisa(lxi=False)

portmap_present = brut.portmap_present
brut.exiger_portmap()

# Each model: the simulator's options, and the lines the command line must
# report as unexpected over the run (None: none at all).
MODELES = {
    "pieces 10 to 40 ms apart": (["--morceaux", "3", "--ecart-ms", "10:40"], None),
    "line by line, 10 to 40 ms apart": (["--par-ligne", "--ecart-ms", "10:40"], None),
    "LF CR line ends, in pieces": (["--fin-de-ligne", "lfcr", "--morceaux", "3",
                                    "--ecart-ms", "10:40"], None),
    # A line after every reading, before the board answers anything else,
    # cannot be told from a stray one come before the reply: such readings
    # fail as doubtful (tst_session's ligneApresChaqueLecture), so that
    # board is not one of these forms.
    "echo of every command, LF CR": (["--echo-commandes", "--fin-de-ligne", "lfcr",
                                      "--morceaux", "2", "--ecart-ms", "10:40"], None),
    "CR alone, in pieces": (["--fin-de-ligne", "cr", "--morceaux", "3",
                             "--ecart-ms", "10:40"], None),
    "a titled report going on after its SRQ line": (
        ["--titre-rapport", "GPIB-USB controller v2.1", "--apres-srq",
         "Mode:............................. talker", "--par-ligne", "--ecart-ms", "5:20"], None),
}

# A board written apart from the emulator (tests/cli/carte_pty.py).
CARTE_PTY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli", "carte_pty.py")
IDN_PTY = "TESTCARTE,MODELE PTY,%d,1.0"


class Carte:
    """An emulated board with instruments at 5 and 7, or the independent
    board model when independante."""

    def __init__(self, options, independante=False):
        commande = ([sys.executable, CARTE_PTY] if independante else
                    [SIMULATEUR, "--err4-ms", "50", "--instrument", "5", "--instrument", "7=+2.5"])
        self.sim = subprocess.Popen(commande + options, stdout=subprocess.PIPE, text=True)
        self.chemin = self.sim.stdout.readline().strip()

    def arreter(self):
        self.sim.send_signal(signal.SIGTERM)
        self.sim.wait(timeout=10)


def cli(chemin, *arguments, attendu=0):
    """The JSON objects of one invocation."""
    p = subprocess.run([CLI, "--port", chemin, "--json"] + list(arguments),
                       capture_output=True, text=True, timeout=120)
    assert p.returncode == attendu, "%s: exit %d\n%s" % (arguments, p.returncode, p.stderr)
    return [json.loads(ligne) for ligne in p.stdout.splitlines() if ligne.strip()]


def passerelle(chemin, journal):
    commande = [PASSERELLE, "--port", chemin, "--journal", journal]
    if not portmap_present():
        commande.append("--portmap")
    p = subprocess.Popen(commande, stdout=subprocess.PIPE, text=True)
    ligne = p.stdout.readline()
    trouve = re.search(r"vxi11 (\d+) abandon (\d+)", ligne)
    assert trouve, "the gateway did not start: " + ligne
    return p, int(trouve.group(1))


class Formes(unittest.TestCase):
    def essayer(self, options, inattendue):
        carte = Carte(options)
        try:
            self.ligneDeCommande(carte.chemin, inattendue)
            self.laPasserelle(carte.chemin)
        finally:
            carte.arreter()

    def ligneDeCommande(self, chemin, inattendue):
        vues = []
        for _ in range(2):
            (scan,) = cli(chemin, "scan")
            self.assertEqual(scan["addresses"], [5, 7], "a phantom address, or one lost")
            vues += scan.get("unexpected", [])
        (config,) = cli(chemin, "config")
        self.assertEqual(config["timeout"], 15)
        self.assertEqual(config["address"], 0)
        script = "query 5 *IDN?\nenter 7\nquery 5 *IDN?\nstatus 7\nenter 7\n"
        with tempfile.NamedTemporaryFile("w", suffix=".txt") as f:
            f.write(script)
            f.flush()
            objets = cli(chemin, "script", f.name)
        replies = [o.get("reply") for o in objets if o["command"] in ("query", "enter")]
        self.assertEqual(replies, [IDN5, "+2.5", IDN5, "+2.5"])
        for o in objets:
            vues += o.get("unexpected", [])
        if inattendue is None:
            self.assertEqual(vues, [])
        else:
            self.assertTrue(vues and all(v == inattendue for v in vues), vues)

    def laPasserelle(self, chemin):
        journal = os.path.join(tempfile.mkdtemp(), "journal.txt")
        p, _ = passerelle(chemin, journal)
        rm = pyvisa.ResourceManager("@py")
        try:
            cinq = rm.open_resource("TCPIP::127.0.0.1::gpib0,5::INSTR")
            sept = rm.open_resource("TCPIP::127.0.0.1::gpib0,7::INSTR")
            for i in (cinq, sept):
                i.timeout = 10000
            for _ in range(5):
                self.assertEqual(cinq.query("*IDN?"), IDN5 + "\n")
                self.assertEqual(sept.query("MEAS?"), "+2.5\n")
            cinq.close()
            sept.close()
        finally:
            rm.close()
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=10)
        self.assertEqual(p.returncode, 0)


def ajouter(nom, options, inattendue):
    setattr(Formes, "test_" + re.sub(r"\W+", "_", nom), lambda self: self.essayer(options, inattendue))


for nom, (options, inattendue) in MODELES.items():
    ajouter(nom, options, inattendue)


class Retards(unittest.TestCase):
    def test_err4_tardif(self):
        """The board's Err4 comes 2.5 s after its time-out: it is charged to
        the output that drew it, never to the next line."""
        carte = Carte(["--timeout", "1", "--err4-ms", "3500"])
        try:
            with tempfile.NamedTemporaryFile("w", suffix=".txt") as f:
                f.write("output 9 X\nenter 5\nquery 7 MEAS?\n")
                f.flush()
                objets = cli(carte.chemin, "script", "--keep-going", f.name, attendu=1)
            par_ligne = {}
            for o in objets:
                par_ligne.setdefault(o["line"], []).append(o)
            self.assertFalse(all(o["ok"] for o in par_ligne[1]), "the output's failure is not on its line")
            self.assertTrue(all(o["ok"] for o in par_ligne[2]))
            self.assertTrue(all(o["ok"] for o in par_ligne[3]))
            self.assertEqual(par_ligne[3][-1]["reply"], "+2.5")
        finally:
            carte.arreter()

    def test_bloc_laisse_par_le_client(self):
        """A client that times out in the middle of a long block: the rest
        never reaches the next read."""
        carte = Carte(["--bloc", "200000:800"])
        journal = os.path.join(tempfile.mkdtemp(), "journal.txt")
        p, coeur = passerelle(carte.chemin, journal)
        try:
            c = brut.Client(coeur)
            _, lid5, _ = c.creer_lien(b"gpib0,5")
            _, lid7, _ = c.creer_lien(b"gpib0,7")
            self.assertEqual(c.ecrire(lid5, b"CURV?"), 0)
            erreur, _ = c.lire(lid5, delai=300, taille=1 << 20)
            self.assertEqual(erreur, 15)
            self.assertEqual(c.ecrire(lid7, b"*IDN?"), 0)
            erreur, recu = c.lire(lid7, delai=10000)
            self.assertEqual((erreur, recu), (0, (IDN5 + "\n").encode()))
            c.fermer()
        finally:
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=10)
            carte.arreter()

    def test_cycle_srq(self):
        """Request, callback, readstb with bit 6, a second readstb without."""
        carte = Carte([])
        journal = os.path.join(tempfile.mkdtemp(), "journal.txt")
        p, coeur = passerelle(carte.chemin, journal)
        ecouteur = brut.Ecouteur()
        ecouteur.start()
        try:
            c = brut.Client(coeur)
            _, lid, _ = c.creer_lien(b"gpib0,5")
            self.assertEqual(c.ecouter_srq(lid, ecouteur, b"h"), (brut.SANS_ERREUR,) * 2)
            carte.sim.send_signal(signal.SIGUSR1)  # instrument 5 asks for service
            self.assertTrue(ecouteur.recu.wait(10), "no device_intr_srq came")
            lire_stb = struct.pack(">iiII", lid, 0, 0, 5000)
            _, r = c.appeler(13, lire_stb)
            self.assertEqual(struct.unpack(">iI", r), (0, 0x41))
            _, r = c.appeler(13, lire_stb)
            self.assertEqual(struct.unpack(">iI", r), (0, 0x01))
            # Asked again right after the poll that served it: a new request,
            # seen at the next poll, not a second later.
            for _ in range(3):
                ecouteur.recu.clear()
                debut = time.monotonic()
                carte.sim.send_signal(signal.SIGUSR1)
                self.assertTrue(ecouteur.recu.wait(10), "no device_intr_srq came")
                self.assertLess(time.monotonic() - debut, 0.6)
            c.fermer()
        finally:
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=10)
            carte.arreter()


class Glissements(unittest.TestCase):
    """What real instruments and boards send that could slip the books by
    one: never a reply given to the wrong command with exit 0."""

    def script(self, chemin, texte, attendu=None, decouverte=False):
        """The script's JSON objects; with decouverte, the board is searched
        for (TESTCARTE_PORTS) rather than named."""
        env = dict(os.environ)
        port = []
        if decouverte:
            env["TESTCARTE_PORTS"] = chemin
        else:
            port = ["--port", chemin]
        with tempfile.NamedTemporaryFile("w", suffix=".txt") as f:
            f.write(texte)
            f.flush()
            p = subprocess.run([CLI] + port + ["--json", "script", "--keep-going", f.name],
                               capture_output=True, text=True, timeout=120, env=env)
        if attendu is not None:
            self.assertEqual(p.returncode, attendu, p.stderr)
        return [json.loads(l) for l in p.stdout.splitlines() if l.strip()]

    def deux_messages(self, independante, options):
        carte = Carte(options, independante)
        idn = (IDN_PTY % 5) if independante else IDN5
        mesure = "+7.0" if independante else "+2.5"
        try:
            objets = []
            for decouverte in (False, True):
                objets += self.script(carte.chemin,
                                      "query 5 '*IDN?;*OPC?'\nquery 7 MEAS?\n"
                                      "query 5 '*IDN?;*OPC?'\nstatus 7\n"
                                      "query 5 '*IDN?;*OPC?'\nsrq\nenter 7\n",
                                      decouverte=decouverte)
            for o in objets:
                if o["command"] in ("query", "enter") and o["ok"]:
                    self.assertEqual(o["reply"], idn if o["line"] in (1, 3, 5) else mesure, o)
                if o["command"] == "srq" and o["ok"]:
                    self.assertEqual(o.get("asserted", o.get("reply")) in (False, "0", 0), True, o)
                if o["command"] == "status" and o["ok"]:
                    self.assertIn("01", json.dumps(o), o)
            self.assertTrue(all(o["ok"] for o in objets), objets)
        finally:
            carte.arreter()
        # The gateway, through pyvisa-py.
        carte = Carte(options, independante)
        journal = os.path.join(tempfile.mkdtemp(), "journal.txt")
        p, _ = passerelle(carte.chemin, journal)
        rm = pyvisa.ResourceManager("@py")
        try:
            cinq = rm.open_resource("TCPIP::127.0.0.1::gpib0,5::INSTR")
            sept = rm.open_resource("TCPIP::127.0.0.1::gpib0,7::INSTR")
            for i in (cinq, sept):
                i.timeout = 10000
            for _ in range(3):
                self.assertEqual(cinq.query("*IDN?;*OPC?"), idn + "\n")
                self.assertEqual(sept.query("MEAS?"), mesure + "\n")
            cinq.close()
            sept.close()
        finally:
            rm.close()
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=10)
            carte.arreter()

    def test_deux_messages_emulateur(self):
        self.deux_messages(False, ["--deux-messages", "50"])

    def test_deux_messages_independante(self):
        self.deux_messages(True, ["--deux-messages", "50"])

    def test_deux_messages_independante_cr(self):
        self.deux_messages(True, ["--deux-messages", "50", "--fin", "cr"])

    def bruit(self, independante, options):
        carte = Carte(options, independante)
        idn = (IDN_PTY % 5) if independante else IDN5
        try:
            debut = time.monotonic()
            objets = self.script(carte.chemin, "query 5 *IDN?\n" * 5)
            duree = time.monotonic() - debut
            lus = [o for o in objets if o["command"] == "query"]
            self.assertEqual(len(lus), 5)
            self.assertLessEqual(sum(1 for o in lus if not o["ok"]), 1, objets)
            for o in lus:
                if o["ok"]:
                    self.assertEqual(o["reply"], idn)
            self.assertLess(duree, 30, "the script did not go on at the board's pace")
        finally:
            carte.arreter()

    def test_bruit_emulateur(self):
        for n in (1, 2, 3):
            with self.subTest(n=n):
                self.bruit(False, ["--bruit-srq", str(n)])

    def test_bruit_independante(self):
        for n in (1, 2, 3):
            with self.subTest(n=n):
                self.bruit(True, ["--bruit", str(n)])

    def test_bruit_passerelle(self):
        """A noise byte before an SRQ? answer: the gateway serves the next read."""
        carte = Carte(["--bruit", "1", "--bruit", "2", "--bruit", "3"], True)
        journal = os.path.join(tempfile.mkdtemp(), "journal.txt")
        p, _ = passerelle(carte.chemin, journal)
        rm = pyvisa.ResourceManager("@py")
        try:
            cinq = rm.open_resource("TCPIP::127.0.0.1::gpib0,5::INSTR")
            cinq.timeout = 10000
            echecs = 0
            for _ in range(5):
                try:
                    self.assertEqual(cinq.query("*IDN?"), IDN_PTY % 5 + "\n")
                except pyvisa.errors.VisaIOError:
                    echecs += 1
            self.assertLessEqual(echecs, 1)
            cinq.close()
        finally:
            rm.close()
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=10)
            carte.arreter()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
