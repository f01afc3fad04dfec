#!/usr/bin/python3
"""The gateway's own work takes turns with its clients, and a stop sends
nothing new. On an emulated board that follows the 1 s scan time-out (two
probes of 1 s per empty address, about a minute for the whole bus):
- VXI-11 (pyvisa-py), HiSLIP and raw-socket clients that come during the
  scan at start are answered within 3 s, and a client querying in a loop
  gets through at every probe;
- /etat and the LXI identification list an instrument while the scan runs;
- after a replug, with the rescan running, a client is answered within 3 s
  of the board's return, and at every probe after;
- SIGTERM during the scan: after the signal the board gets no probe, no
  query, only its time-out written back; the gateway ends within a second,
  and one started at once finds the board.
Run by balayage.sh inside a private network namespace.

Usage: balayage.py GATEWAY SIMULATOR."""

import datetime
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxi11brut as brut  # noqa: E402

PASSERELLE, SIMULATEUR = sys.argv[1], sys.argv[2]
IDN = "TESTCARTE,INSTRUMENT EMULE,0,1.0"
pyvisa = brut.exiger_pyvisa()


class Banc:
    """A board at a 3 s time-out with instruments 5, 9 and 20, behind a socat
    relay that records what the gateway writes; a gateway scanning it."""

    def __init__(self, *options):
        self.dossier = tempfile.mkdtemp()
        self.lien = os.path.join(self.dossier, "carte")
        self.trace = open(os.path.join(self.dossier, "trace.txt"), "w")
        self.brancher()
        self.passerelle = self.lancer("--web", "0", "--socket", "0=5", "--hislip", *options)
        self.web = self.prise = self.hislip = None
        while True:
            ligne = self.passerelle.stdout.readline()
            assert ligne, "the gateway did not start"
            if m := re.search(r"web http://[^:]+:(\d+)/", ligne):
                self.web = int(m.group(1))
            if m := re.search(r"socket (\d+) instrument", ligne):
                self.prise = int(m.group(1))
            if m := re.search(r"hislip (\d+)", ligne):
                self.hislip = int(m.group(1))
            if "passerelle prête" in ligne:
                break

    def brancher(self):
        self.sim = subprocess.Popen(
            [SIMULATEUR, "--timeout", "3", "--instrument", "5=+1.0", "--instrument", "9=+2.0",
             "--instrument", "20=+3.0"], stdout=subprocess.PIPE, text=True)
        peripherique = self.sim.stdout.readline().strip()
        self.relai = subprocess.Popen(
            ["socat", "-v", "PTY,link=%s,raw,echo=0" % self.lien,
             "%s,raw,echo=0" % peripherique], stderr=self.trace)
        fin = time.monotonic() + 10
        while not os.path.exists(self.lien):
            assert time.monotonic() < fin, "no relay"
            time.sleep(0.02)

    def debrancher(self):
        for p in (self.relai, self.sim):
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=10)
        self.sim.stdout.close()

    def lancer(self, *options):
        return subprocess.Popen([PASSERELLE, "--port", self.lien, "--portmap"] + list(options),
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

    def arreter(self):
        for p in (self.passerelle, self.relai, self.sim):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                p.wait(timeout=10)
        self.passerelle.stdout.close()
        self.trace.close()

    def etat(self):
        with urllib.request.urlopen("http://127.0.0.1:%d/etat" % self.web, timeout=10) as r:
            return json.load(r)

    def ecrits(self):
        """What the gateway wrote to the board: (time, text) in order."""
        with open(self.trace.name, encoding="latin-1") as f:
            texte = f.read()
        blocs = re.findall(r"([<>]) (\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)\.(\d+)\s+length=\d+[^\n]*\n"
                           r"(.*?)(?=[<>] \d{4}/|\Z)", texte, re.S)
        return [(datetime.datetime.strptime(quand, "%Y/%m/%d %H:%M:%S").timestamp() +
                 int(fraction) / 1e6, donnees.replace("\\r", "").strip())
                for sens, quand, fraction, donnees in blocs if sens == ">"]


def question_prise(port, texte=b"*IDN?\n"):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(texte)
        reponse = b""
        while not reponse.endswith(b"\n"):
            morceau = s.recv(4096)
            assert morceau, "closed without a reply"
            reponse += morceau
    return reponse.decode().strip()


def question_hislip(port, sous_adresse, texte=b"*IDN?\n"):
    """A bare HiSLIP session: one query, its reply."""
    def message(genre, controle=0, parametre=0, charge=b""):
        return struct.pack(">2sBBIQ", b"HS", genre, controle, parametre, len(charge)) + charge

    def recevoir(s):
        entete = b""
        while len(entete) < 16:
            morceau = s.recv(16 - len(entete))
            assert morceau, "closed"
            entete += morceau
        _, genre, _, parametre, taille = struct.unpack(">2sBBIQ", entete)
        charge = b""
        while len(charge) < taille:
            charge += s.recv(taille - len(charge))
        return genre, parametre, charge

    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    a = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        s.sendall(message(0, 0, 0x01005859, sous_adresse))
        genre, parametre, _ = recevoir(s)
        assert genre == 1, genre
        a.sendall(message(17, 0, parametre & 0xFFFF))
        assert recevoir(a)[0] == 18
        s.sendall(message(7, 0, 0xFFFFFF00, texte))
        reponse = b""
        while True:
            genre, _, charge = recevoir(s)
            reponse += charge
            if genre == 7:
                return reponse.decode().strip()
    finally:
        s.close()
        a.close()


class PendantLeBalayage(unittest.TestCase):
    def setUp(self):
        self.banc = Banc()
        self.rm = pyvisa.ResourceManager("@py")

    def tearDown(self):
        self.rm.close()
        self.banc.arreter()

    def test_trois_faces_servies_pendant_le_balayage(self):
        resultats = {}

        def chrono(nom, faire):
            debut = time.monotonic()
            try:
                resultats[nom] = (faire(), time.monotonic() - debut)
            except Exception as e:  # noqa: BLE001 - reported below
                resultats[nom] = (repr(e), time.monotonic() - debut)

        def visa():
            i = self.rm.open_resource("TCPIP::127.0.0.1::gpib0,9::INSTR")
            i.timeout = 3000
            try:
                return i.query("*IDN?").strip()
            finally:
                i.close()

        time.sleep(1.5)  # a few probes in
        self.assertTrue(self.banc.etat()["balayage"]["en_cours"])
        fils = [threading.Thread(target=chrono, args=a) for a in (
            ("vxi11", visa),
            ("hislip", lambda: question_hislip(self.banc.hislip, b"hislip20")),
            ("prise", lambda: question_prise(self.banc.prise)))]
        for f in fils:
            f.start()
        for f in fils:
            f.join()
        # Each its own instrument: two clients' queries to one instrument may cross.
        for nom, (reponse, duree) in resultats.items():
            self.assertEqual(reponse, IDN, nom)
            self.assertLess(duree, 3, nom)
        # An instrument found is listed while the scan goes on.
        fin = time.monotonic() + 30
        while True:
            etat = self.banc.etat()
            if etat["instruments"]:
                break
            self.assertLess(time.monotonic(), fin)
            time.sleep(0.2)
        self.assertTrue(etat["balayage"]["en_cours"], etat["balayage"])
        self.assertEqual(etat["instruments"][0]["adresse"], 5)
        with urllib.request.urlopen("http://127.0.0.1:%d/lxi/identification" % self.banc.web,
                                    timeout=10) as r:
            self.assertIn(b"/gpib/5</DeviceURI>", r.read())

    def test_client_en_boucle_a_chaque_sonde(self):
        """Queries in a loop over ten probes: each waits one probe at most."""
        durees = []
        fin = time.monotonic() + 20
        while time.monotonic() < fin:
            debut = time.monotonic()
            self.assertEqual(question_prise(self.banc.prise, b"MEAS?\n"), "+1.0")
            durees.append(time.monotonic() - debut)
        self.assertTrue(self.banc.etat()["balayage"]["en_cours"])
        self.assertGreaterEqual(len(durees), 5)
        # One probe is two waits of the board's 1 s, and a margin each.
        self.assertLess(max(durees), 3, durees)


class Rebranchement(unittest.TestCase):
    def test_client_en_boucle_pendant_le_rebalayage(self):
        """After a replug the rescan runs; a client querying in a loop is
        answered again within 3 s of the board's return, and each query
        waits one probe at most."""
        banc = Banc()
        try:
            self.assertEqual(question_prise(banc.prise), IDN)
            banc.debrancher()
            fin = time.monotonic() + 10
            while banc.etat()["carte"]["presente"]:
                self.assertLess(time.monotonic(), fin)
                time.sleep(0.1)
            banc.brancher()
            retour = time.monotonic()
            while True:
                reponse = question_prise(banc.prise)
                if reponse == IDN:
                    break
                self.assertLess(time.monotonic() - retour, 3, reponse)
                time.sleep(0.1)
            self.assertLess(time.monotonic() - retour, 3)
            fin = time.monotonic() + 8
            while time.monotonic() < fin:
                debut = time.monotonic()
                self.assertEqual(question_prise(banc.prise, b"MEAS?\n"), "+1.0")
                self.assertLess(time.monotonic() - debut, 3)
            self.assertTrue(banc.etat()["balayage"]["en_cours"])
        finally:
            banc.arreter()


class Arret(unittest.TestCase):
    def test_sigterm_pendant_le_balayage(self):
        banc = Banc()
        try:
            fin = time.monotonic() + 30
            while banc.etat()["balayage"]["adresse"] < 3:
                self.assertLess(time.monotonic(), fin)
                time.sleep(0.1)
            signal_envoye = time.time()
            banc.passerelle.send_signal(signal.SIGTERM)
            self.assertEqual(banc.passerelle.wait(timeout=10), 0)
            self.assertLess(time.time() - signal_envoye, 1)
            debut = time.time()
            suivante = banc.lancer("--sans-portmap")
            try:
                self.assertIn("passerelle prête", suivante.stdout.readline())
            finally:
                suivante.send_signal(signal.SIGTERM)
                suivante.wait(timeout=10)
                suivante.stdout.close()
            time.sleep(0.2)
            apres = " ".join(t for quand, t in banc.ecrits() if signal_envoye <= quand < debut)
            # The time-out the scan lowered goes back; nothing addresses an
            # instrument, no query goes out.
            self.assertIn("timeout(3)", apres)
            for interdit in ("output(", "enter(", "status(", "IDN"):
                self.assertNotIn(interdit, apres)
        finally:
            banc.arreter()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
