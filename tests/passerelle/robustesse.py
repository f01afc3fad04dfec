#!/usr/bin/python3
"""The gateway's faces together against clients that could take another's
answer: a VXI-11 lock against the Prologix face, two calls in flight on one
link while another client holds the bus, the gateway's own lock (inst0).
Bare clients over raw sockets: no port mapper needed.

Usage: robustesse.py GATEWAY SIMULATOR."""

import base64
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxi11brut as brut  # noqa: E402

PASSERELLE, SIMULATEUR = sys.argv[1], sys.argv[2]
IDN = b"TESTCARTE,INSTRUMENT EMULE,0,1.0\n"


class Banc:
    """An emulated board whose readings take 400 ms, and a gateway on it
    with its VXI-11 and Prologix TCP faces."""

    def __init__(self, *options, erreurs=None):
        self.dossier = tempfile.mkdtemp()
        self.journal = os.path.join(self.dossier, "journal.txt")
        self.erreurs = open(os.path.join(self.dossier, "stderr.txt"), "w+") if erreurs else None
        self.sim = subprocess.Popen(
            [SIMULATEUR, "--instrument", "5=+1.0", "--instrument", "7=+2.5", "--mesure-ms", "400"],
            stdout=subprocess.PIPE, text=True)
        peripherique = self.sim.stdout.readline().strip()
        self.passerelle = subprocess.Popen(
            [PASSERELLE, "--port", peripherique, "--journal", self.journal, "--sans-portmap",
             "--prologix-tcp", "0"] + list(options)
            # The page's scan at start would hold the bus for seconds.
            + (["--sans-balayage"] if "--web" in options else []),
            stdout=subprocess.PIPE, stderr=self.erreurs, text=True)
        self.prologix = self.web = self.prise = None
        while True:
            ligne = self.passerelle.stdout.readline()
            assert ligne, "the gateway did not start"
            if m := re.search(r"prologix tcp (\d+)", ligne):
                self.prologix = int(m.group(1))
            if m := re.search(r"web http://[^:]+:(\d+)/", ligne):
                self.web = int(m.group(1))
            if m := re.search(r"socket (\d+) instrument", ligne):
                self.prise = int(m.group(1))
            if m := re.search(r"vxi11 (\d+) abandon (\d+)", ligne):
                self.coeur = int(m.group(1))
                break

    def arreter(self):
        for p in (self.passerelle, self.sim):
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=10)
            p.stdout.close()
        assert self.passerelle.returncode == 0

    def lire_journal(self, *attendus):
        fin = time.monotonic() + 10
        while True:
            with open(self.journal, encoding="utf-8") as f:
                texte = f.read()
            if all(a in texte for a in attendus) or time.monotonic() > fin:
                return texte
            time.sleep(0.05)


class Prologix:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.tampon = b""

    def envoyer(self, *lignes):
        self.s.sendall(b"".join(l + b"\n" for l in lignes))

    def ligne(self):
        while b"\n" not in self.tampon:
            bloc = self.s.recv(4096)
            assert bloc, "connection closed"
            self.tampon += bloc
        ligne, _, self.tampon = self.tampon.partition(b"\n")
        return ligne + b"\n"


class DemiFermeture(unittest.TestCase):
    """A client that shuts its write side once it has sent its requests, as
    `printf ... | nc -N` and socat do, gets its replies before the close."""

    @classmethod
    def setUpClass(cls):
        cls.banc = Banc("--socket", "0=5")

    @classmethod
    def tearDownClass(cls):
        cls.banc.arreter()

    def client(self, commande, entree):
        if not shutil.which(commande[0]):
            self.skipTest(commande[0] + " is missing")
        return subprocess.run(commande, input=entree, capture_output=True, timeout=30).stdout

    def test_prise_brute(self):
        port = str(self.banc.prise)
        self.assertEqual(self.client(["nc", "-N", "127.0.0.1", port], b"*IDN?\n"), IDN)
        # socat waits 0.5 s for the reply after its end, unless -t says more;
        # the readings here take 400 ms.
        self.assertEqual(self.client(["socat", "-t", "5", "-", "TCP:127.0.0.1:" + port],
                                     b"*IDN?\n"), IDN)
        # Several lines, the last one ended by the end of input alone.
        self.assertEqual(self.client(["nc", "-N", "127.0.0.1", port], b"MEAS?\n*IDN?\nMEAS?"),
                         b"+1.0\n" + IDN + b"+1.0\n")

    def test_prologix_tcp_auto(self):
        port = str(self.banc.prologix)
        self.assertEqual(self.client(["nc", "-N", "127.0.0.1", port],
                                     b"++addr 5\n++auto 1\n*IDN?\n"), IDN)
        self.assertEqual(self.client(["socat", "-t", "5", "-", "TCP:127.0.0.1:" + port],
                                     b"++addr 5\n++auto 1\nMEAS?\n"), b"+1.0\n")


class VerrouSansLecture(unittest.TestCase):
    """A client that holds a lock and pipelines block reads it never takes is
    closed within its io_timeout and the grace, and the lock goes to the
    client waiting for it."""

    def test_titulaire_qui_ne_lit_pas(self):
        sim = subprocess.Popen([SIMULATEUR, "--instrument", "12=+1.0", "--bloc", "200000"],
                               stdout=subprocess.PIPE, text=True)
        peripherique = sim.stdout.readline().strip()
        passerelle = subprocess.Popen([PASSERELLE, "--port", peripherique, "--sans-portmap"],
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            coeur = int(re.search(r"vxi11 (\d+)", passerelle.stdout.readline()).group(1))
            a = brut.Client(coeur)
            erreur, lid, _ = a.creer_lien(b"gpib0,12", verrou=True)
            self.assertEqual(erreur, 0)
            for _ in range(40):  # device_read, io_timeout 1 s, never taken
                a.envoyer(12, struct.pack(">iIIIii", lid, 300000, 1000, 0, 0, 0))
            b = brut.Client(coeur)
            _, lid_b, _ = b.creer_lien(b"gpib0,12")
            debut = time.monotonic()
            # device_lock, waiting: granted once the holder is closed.
            etat, r = b.appeler(18, struct.pack(">iiI", lid_b, 1, 60000))
            self.assertEqual(struct.unpack(">i", r)[0], 0)
            # 1 MiB of replies piles up within seconds, then 1 s + 5 s: well under 30.
            self.assertLess(time.monotonic() - debut, 30)
            a.s.settimeout(10)
            with self.assertRaises((ConnectionResetError, AssertionError, OSError)):
                while True:
                    a.reponse()
            b.fermer()
        finally:
            for p in (passerelle, sim):
                p.send_signal(signal.SIGTERM)
                p.wait(timeout=10)
                p.stdout.close()


class Robustesse(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.banc = Banc()

    @classmethod
    def tearDownClass(cls):
        cls.banc.arreter()

    def test_verrou_vxi11_contre_prologix(self):
        avant = self.banc.lire_journal().count('output(5,"*IDN?")')
        a = brut.Client(self.banc.coeur)
        erreur, lid, _ = a.creer_lien(b"gpib0,5")
        self.assertEqual(erreur, 0)
        etat, r = a.appeler(18, struct.pack(">iiI", lid, 0, 0))
        self.assertEqual(struct.unpack(">i", r)[0], 0)
        self.assertEqual(a.ecrire(lid, b"MEAS?"), 0)
        p = Prologix(self.banc.prologix)
        p.envoyer(b"++auto 0", b"++addr 5", b"*IDN?", b"++read eoi")
        refus = p.ligne()
        self.assertTrue(refus.startswith(b"Erreur : instrument 5 verrouill"), refus)
        self.assertIn(b"lien %d de 127.0.0.1:" % lid, refus)
        self.assertTrue(p.ligne().startswith(b"Erreur : instrument 5 verrouill"))
        # The holder reads its own answer, never the other client's.
        self.assertEqual(a.lire(lid), (0, b"+1.0\n"))
        etat, r = a.appeler(19, struct.pack(">i", lid))
        self.assertEqual(struct.unpack(">i", r)[0], 0)
        # Once released, the Prologix client is served.
        p.envoyer(b"*IDN?", b"++read eoi")
        self.assertEqual(p.ligne(), IDN)
        p.s.close()
        a.fermer()
        # Nothing of the refused client reached the instrument.
        journal = self.banc.lire_journal('output(5,"MEAS?")')
        self.assertEqual(journal.count('output(5,"*IDN?")'), avant + 1)

    def test_deux_appels_en_vol_sur_un_lien(self):
        # Another client holds the bus with a slow reading.
        occupant = brut.Client(self.banc.coeur)
        _, lid7, _ = occupant.creer_lien(b"gpib0,7")
        self.assertEqual(occupant.ecrire(lid7, b"MEAS?"), 0)
        occupant.envoyer(12, struct.pack(">iIIIii", lid7, 1024, 5000, 0, 0, 0))
        time.sleep(0.05)
        # Write, read, write, read back to back on one link, none awaited.
        c = brut.Client(self.banc.coeur)
        _, lid, _ = c.creer_lien(b"gpib0,5")
        lecture = struct.pack(">iIIIii", lid, 1024, 5000, 0, 0, 0)
        for texte in (b"*IDN?", b"MEAS?"):
            c.envoyer(11, struct.pack(">iIIi", lid, 5000, 0, 8) + brut.opaque(texte))
            c.envoyer(12, lecture)
        reponses = [c.reponse()[1] for _ in range(4)]
        self.assertEqual(struct.unpack(">iI", reponses[0]), (0, 5))
        self.assertEqual(reponses[1][:4], struct.pack(">i", 0))
        self.assertEqual(reponses[1][12:12 + len(IDN)], IDN)
        self.assertEqual(struct.unpack(">iI", reponses[2]), (0, 5))
        self.assertEqual(reponses[3][:4], struct.pack(">i", 0))
        self.assertEqual(reponses[3][12:17], b"+1.0\n")
        self.assertEqual(struct.unpack(">i", occupant.reponse()[1][:4])[0], 0)
        c.fermer()
        occupant.fermer()
        journal = self.banc.lire_journal('output(5,"MEAS?")')
        self.assertNotIn('output(5,"")', journal)
        self.assertNotIn("sans END", journal)

    def test_client_qui_enchaine_sans_lire(self):
        # Queries of 400 ms each, pipelined and never read.
        bavard = brut.Client(self.banc.coeur)
        _, lid7, _ = bavard.creer_lien(b"gpib0,7")
        lecture = struct.pack(">iIIIii", lid7, 1024, 30000, 0, 0, 0)
        for _ in range(20):
            bavard.envoyer(11, struct.pack(">iIIi", lid7, 30000, 0, 8) + brut.opaque(b"MEAS?"))
            bavard.envoyer(12, lecture)
        time.sleep(0.3)
        # Every other client is served within about one of its exchanges.
        c = brut.Client(self.banc.coeur)
        _, lid, _ = c.creer_lien(b"gpib0,5")
        for _ in range(3):
            debut = time.monotonic()
            self.assertEqual(c.question(lid, b"*IDN?"), (0, IDN))
            self.assertLess(time.monotonic() - debut, 1.5)
        p = Prologix(self.banc.prologix)
        debut = time.monotonic()
        p.envoyer(b"++addr 5", b"*IDN?", b"++read eoi")
        self.assertEqual(p.ligne(), IDN)
        self.assertLess(time.monotonic() - debut, 1.5)
        p.s.close()
        c.fermer()
        bavard.fermer()

    def test_aide_en_francais(self):
        for programme in (PASSERELLE, SIMULATEUR):
            aide = subprocess.run([programme, "--help"], capture_output=True, text=True,
                                  timeout=10).stdout
            self.assertIn("Utilisation :", aide)
            for anglais in ("Usage:", "Displays", "Options:", " the ", " reply"):
                self.assertNotIn(anglais, aide, programme)

    def test_verrou_de_la_passerelle(self):
        # inst0 is the gateway itself: its lock is held, then released.
        a = brut.Client(self.banc.coeur)
        b = brut.Client(self.banc.coeur)
        _, la, _ = a.creer_lien(b"inst0")
        _, lb, _ = b.creer_lien(b"inst0")
        verrou = lambda c, l: struct.unpack(">i", c.appeler(18, struct.pack(">iiI", l, 0, 0))[1])[0]
        rendre = lambda c, l: struct.unpack(">i", c.appeler(19, struct.pack(">i", l))[1])[0]
        self.assertEqual(verrou(a, la), 0)
        self.assertEqual(verrou(b, lb), 11)
        self.assertEqual(rendre(b, lb), 12)
        self.assertEqual(rendre(a, la), 0)
        self.assertEqual(rendre(a, la), 12)
        self.assertEqual(verrou(b, lb), 0)
        a.fermer()
        b.fermer()


def interroger_prise(port, texte):
    with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
        s.sendall(texte + b"\n")
        recu = b""
        while not recu.endswith(b"\n"):
            bloc = s.recv(4096)
            if not bloc:
                break
            recu += bloc
        return recu


def page_etat(port):
    with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
        s.sendall(b"GET /etat HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port)
        recu = b""
        while b"\r\n" not in recu:
            bloc = s.recv(65536)
            if not bloc:
                break
            recu += bloc
        return recu.split(b"\r\n", 1)[0]


class Descripteurs(unittest.TestCase):
    """Out of descriptors, every listener refuses and says so, and accepts
    again once they are back: none is left waiting for good."""

    def test_plus_de_descripteurs_puis_reprise(self):
        banc = Banc("--web", "0", "--socket", "0=5")
        try:
            pid = banc.passerelle.pid
            dur = int(subprocess.run(["prlimit", "--pid", str(pid), "--nofile", "--raw",
                                      "--noheadings", "--output", "HARD"],
                                     capture_output=True, text=True, check=True).stdout)
            ouverts = len(os.listdir("/proc/%d/fd" % pid))
            subprocess.run(["prlimit", "--pid", str(pid), "--nofile=%d:%d" % (ouverts, dur)],
                           check=True)
            ports = [banc.coeur, banc.prologix, banc.web, banc.prise]
            refuses = []
            for port in ports * 5:
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
                refuses.append(s)
            # Each is closed by the gateway rather than left in the backlog.
            for s in refuses:
                try:
                    self.assertEqual(s.recv(10), b"")
                except ConnectionResetError:
                    pass
                s.close()
            subprocess.run(["prlimit", "--pid", str(pid), "--nofile=%d:%d" % (dur, dur)],
                           check=True)
            time.sleep(0.3)
            debut = time.monotonic()
            c = brut.Client(banc.coeur)
            _, lid, _ = c.creer_lien(b"gpib0,5")
            self.assertEqual(c.question(lid, b"*IDN?"), (0, IDN))
            c.fermer()
            self.assertEqual(interroger_prise(banc.prise, b"*IDN?"), IDN)
            p = Prologix(banc.prologix)
            p.envoyer(b"++addr 5", b"*IDN?", b"++read eoi")
            self.assertEqual(p.ligne(), IDN)
            p.s.close()
            self.assertIn(b" 200 ", page_etat(banc.web) + b" ")
            self.assertLess(time.monotonic() - debut, 5)
            self.assertIn("l'écoute reprend", banc.lire_journal("l'écoute reprend"))
        finally:
            banc.arreter()


class Web(unittest.TestCase):
    """Hostile web clients: idle ones by the hundred from one address, a
    declared 4 GB body. The others are served meanwhile."""

    def test_inactifs_et_corps_enorme(self):
        banc = Banc("--web", "0", "--socket", "0=5")
        try:
            with open("/proc/%d/status" % banc.passerelle.pid) as f:
                repos = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
            inactifs = []
            for _ in range(400):
                try:
                    inactifs.append(socket.create_connection(
                        ("127.0.0.1", banc.web), timeout=5, source_address=("127.0.0.2", 0)))
                except OSError:
                    break
            corps = []
            for _ in range(4):
                s = socket.create_connection(("127.0.0.1", banc.web), timeout=5)
                s.sendall(b"POST /etat HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          b"Content-Length: 4294967296\r\n\r\n" + b"x" * 65536)
                corps.append(s)
            for s in corps:
                self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 413"))
                s.close()
            debut = time.monotonic()
            self.assertIn(b" 200 ", page_etat(banc.web) + b" ")
            self.assertEqual(interroger_prise(banc.prise, b"*IDN?"), IDN)
            c = brut.Client(banc.coeur)
            _, lid, _ = c.creer_lien(b"gpib0,5")
            self.assertEqual(c.question(lid, b"*IDN?"), (0, IDN))
            c.fermer()
            self.assertLess(time.monotonic() - debut, 2)
            with open("/proc/%d/status" % banc.passerelle.pid) as f:
                rss = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
            self.assertLess(rss - repos, 30 * 1024)
            for s in inactifs:
                s.close()
                # Idle clients at the cap make room for the others.
            self.assertIn("place faite", banc.lire_journal("place faite"))
        finally:
            banc.arreter()

    def test_pages_fermees_comptees(self):
        """A page's WebSocket, once closed, no longer counts against the
        caps: three times the cap of pages opened and closed, then served."""
        banc = Banc("--web", "0", "--connexions-max", "20")
        try:
            for _ in range(60):
                ouvrir_page(banc.web).close()
                self.assertEqual(page_etat(banc.web), b"HTTP/1.1 200 OK")
        finally:
            banc.arreter()

    def test_arret_pages_ouvertes(self):
        """Stopped while pages are open and sending: a clean end."""
        banc = Banc("--web", "0")
        pages = [ouvrir_page(banc.web) for _ in range(3)]
        donnees = json.dumps({"action": "srq", "id": 1}).encode()
        for s in pages:
            s.sendall((bytes([0x81, 0x80 | len(donnees)]) + bytes(4) + donnees) * 50)
        try:
            banc.arreter()  # its exit status checked
        finally:
            for s in pages:
                s.close()

    def test_srq_en_rafale_depuis_la_page(self):
        """Four read-only pages flood SRQ?: each has one action at a time,
        its address a rate, the bus its turn; a VXI-11 client is served."""
        banc = Banc("--web", "0")
        try:
            avant = banc.lire_journal().count("SRQ?")
            pages = [ouvrir_page(banc.web) for _ in range(4)]
            reponses = [[] for _ in pages]
            def inonder(s):
                try:
                    for i in range(1500):
                        donnees = json.dumps({"action": "srq", "id": i}).encode()
                        s.sendall(bytes([0x81, 0x80 | len(donnees)]) + bytes(4) + donnees)
                except OSError:
                    pass
            def lire(s, recues):
                try:
                    while True:
                        recues.append(json.loads(lire_trame(s)))
                except (OSError, ValueError):
                    pass
            fils = [threading.Thread(target=inonder, args=(s,), daemon=True) for s in pages]
            fils += [threading.Thread(target=lire, args=(s, r), daemon=True)
                     for s, r in zip(pages, reponses)]
            for f in fils:
                f.start()
            time.sleep(0.3)
            debut_rafale = time.monotonic()
            c = brut.Client(banc.coeur)
            _, lid, _ = c.creer_lien(b"gpib0,5")
            for _ in range(10):
                debut = time.monotonic()
                self.assertEqual(c.question(lid, b"*IDN?"), (0, IDN))
                self.assertLess(time.monotonic() - debut, 1.5)
            c.fermer()
            duree = time.monotonic() - debut_rafale + 1.3
            for s in pages:
                s.shutdown(socket.SHUT_RDWR)
                s.close()
            # Every answer in the page's format: the line's state, or a refusal.
            refus = set()
            for recues in reponses:
                for r in recues:
                    if "id" not in r:
                        continue
                    if r["ok"]:
                        self.assertIn(r["srq"], (True, False))
                    else:
                        refus.add(re.sub(r"\d+", "N", r["erreur"]))
            self.assertTrue(refus <= {
                "une action de cette page est déjà en cours : celle-ci n'est pas faite",
                "plus de N actions par seconde depuis cette adresse : celle-ci n'est pas faite"},
                refus)
            self.assertTrue(refus)
            # The board got at most the address's rate, not the flood.
            recus = banc.lire_journal().count("SRQ?") - avant
            self.assertLessEqual(recus, 40 + 20 * (duree + 1), recus)
        finally:
            banc.arreter()


def ouvrir_page(port):
    """A WebSocket to the page's /direct, as the page opens it."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    cle = base64.b64encode(os.urandom(16))
    s.sendall(b"GET /direct HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
              b"Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
              b"Sec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:%d\r\n\r\n"
              % (port, cle, port))
    entete = b""
    while b"\r\n\r\n" not in entete:
        entete += s.recv(1)
    assert entete.startswith(b"HTTP/1.1 101"), entete
    return s


def recevoir(s, n):
    recu = b""
    while len(recu) < n:
        bloc = s.recv(n - len(recu))
        if not bloc:
            raise OSError("connection closed")
        recu += bloc
    return recu


def lire_trame(s):
    """One server frame's text (never masked, never fragmented here)."""
    _, longueur = recevoir(s, 2)
    if longueur == 126:
        longueur = struct.unpack(">H", recevoir(s, 2))[0]
    elif longueur == 127:
        longueur = struct.unpack(">Q", recevoir(s, 8))[0]
    return recevoir(s, longueur)


def reponse_http(s):
    """One whole HTTP answer from a kept-alive connection: its status line
    and its body (by Content-Length)."""
    tampon = b""
    while b"\r\n\r\n" not in tampon:
        bloc = s.recv(4096)
        if not bloc:
            return tampon.split(b"\r\n", 1)[0], b""
        tampon += bloc
    entetes, _, corps = tampon.partition(b"\r\n\r\n")
    m = re.search(rb"(?i)\r\ncontent-length:\s*(\d+)", entetes)
    longueur = int(m.group(1)) if m else 0
    while len(corps) < longueur:
        corps += recevoir(s, longueur - len(corps))
    return entetes.split(b"\r\n", 1)[0], corps


class Suivies(unittest.TestCase):
    """Every request of a kept-alive connection is checked as the first one:
    a small first request opens no door to an endless second one."""

    @classmethod
    def setUpClass(cls):
        cls.banc = Banc("--web", "0")

    @classmethod
    def tearDownClass(cls):
        cls.banc.arreter()

    def requete(self, chemin=b"/etat", methode=b"GET", entetes=b"", corps=b""):
        return (b"%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s\r\n%s"
                % (methode, chemin, self.banc.web, entetes, corps))

    def test_requetes_suivantes_bornees(self):
        cas = [
            ("4 GB body", self.requete(methode=b"POST", entetes=b"Content-Length: 4294967296\r\n")
             + b"x" * 65536, b"413"),
            ("chunked body", self.requete(methode=b"POST",
                                          entetes=b"Transfer-Encoding: chunked\r\n") + b"5\r\nabcde",
             b"413"),
            ("headers too long", self.requete(entetes=b"X-Long: " + b"a" * 20000 + b"\r\n"), b"431"),
        ]
        for nom, seconde, statut in cas:
            with self.subTest(nom):
                with socket.create_connection(("127.0.0.1", self.banc.web), timeout=5) as s:
                    s.sendall(self.requete())
                    self.assertEqual(reponse_http(s)[0], b"HTTP/1.1 200 OK")
                    try:
                        s.sendall(seconde)
                    except OSError:
                        pass
                    self.assertTrue(reponse_http(s)[0].startswith(b"HTTP/1.1 " + statut))
                    # Then closed: nothing of the refused request is served.
                    try:
                        self.assertEqual(s.recv(100), b"")
                    except ConnectionResetError:
                        pass

    def test_requetes_permises_servies(self):
        """Bodies up to the bound, requests one after another, a WebSocket
        after them: all served on one connection."""
        with socket.create_connection(("127.0.0.1", self.banc.web), timeout=5) as s:
            for n in (10, 65536):
                # A body that looks like requests is still a body.
                s.sendall(self.requete(methode=b"POST", entetes=b"Content-Length: %d\r\n" % n)
                          + (b"GET " * n)[:n])
                self.assertEqual(reponse_http(s)[0], b"HTTP/1.1 404 Not Found")
                s.sendall(self.requete())
                statut, corps = reponse_http(s)
                self.assertEqual(statut, b"HTTP/1.1 200 OK")
                self.assertIn("instruments", json.loads(corps))
            cle = base64.b64encode(os.urandom(16))
            s.sendall(self.requete(b"/direct", entetes=b"Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                   b"Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
                                   b"Origin: http://127.0.0.1:%d\r\n" % (cle, self.banc.web)))
            entete = b""
            while b"\r\n\r\n" not in entete:
                entete += s.recv(1)
            self.assertTrue(entete.startswith(b"HTTP/1.1 101"), entete)
            self.assertIn("etat", json.loads(lire_trame(s)))

class Refus(unittest.TestCase):
    """What a refused page leaves on the log: wrong tokens at a bounded
    rate, a cross-origin WebSocket without Qt's own warnings."""

    def test_jetons_faux_et_autre_origine(self):
        jeton = os.path.join(tempfile.mkdtemp(), "jeton")
        with open(jeton, "w") as f:
            f.write("le-bon-jeton\n")
        banc = Banc("--web", "0", "--web-ecriture", "--web-jeton", jeton, erreurs=True)
        try:
            page = ouvrir_page(banc.web)
            lire_trame(page)  # the state, as the page opens
            for i in range(200):
                donnees = json.dumps({"action": "interroger", "id": i, "adresse": 5,
                                      "texte": "*IDN?", "jeton": "faux%d" % i}).encode()
                page.sendall(bytes([0x81, 0x80 | len(donnees)]) + bytes(4) + donnees)
            refus = 0
            while refus < 200:
                r = json.loads(lire_trame(page))
                if r.get("id") is not None:
                    self.assertEqual(r["erreur"], "jeton absent ou faux : l'action n'est pas faite")
                    refus += 1
            page.close()
            # Another site's page: the WebSocket is closed (1008).
            s = socket.create_connection(("127.0.0.1", banc.web), timeout=5)
            cle = base64.b64encode(os.urandom(16))
            s.sendall(b"GET /direct HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                      b"Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                      b"Sec-WebSocket-Version: 13\r\nOrigin: http://ailleurs.example\r\n\r\n"
                      % (banc.web, cle))
            tout = b""
            while True:
                bloc = s.recv(4096)
                if not bloc:
                    break
                tout += bloc
            s.close()
            self.assertIn(b"\x88", tout)  # a close frame
            self.assertEqual(page_etat(banc.web), b"HTTP/1.1 200 OK")
        finally:
            banc.arreter()
        banc.erreurs.seek(0)
        erreurs = banc.erreurs.read()
        banc.erreurs.close()
        self.assertNotIn("QIODevice", erreurs)
        dits = erreurs.count("jeton absent ou faux")
        self.assertGreaterEqual(dits, 1, erreurs)
        self.assertLess(dits, 10, erreurs)
        self.assertIn("autre origine", erreurs)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
