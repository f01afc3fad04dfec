#!/usr/bin/python3
"""The gateway against real VISA clients (pyvisa-py, lxi-tools) and a bare
client of our own, on an emulated board.

Usage: clients.py GATEWAY SIMULATOR. Exits 77 when a client or a port mapper
is missing."""

import hashlib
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
IGNORE = 77

pyvisa = brut.exiger_pyvisa()

portmap_present = brut.portmap_present
donnees_bloc = brut.donnees_bloc
brut.exiger_portmap()


class Banc:
    """An emulated board and a gateway on it."""

    def __init__(self, *options, instruments=("5=+1.0", "7=+2.5"), sim=(), lien=False):
        self.dossier = tempfile.mkdtemp()
        self.journal = os.path.join(self.dossier, "journal.txt")
        self.arguments_sim = [SIMULATEUR, "--err4-ms", "3000"] + list(sim)
        for i in instruments:
            self.arguments_sim += ["--instrument", i]
        # A stable link, as udev makes, that outlives one board.
        self.lien = os.path.join(self.dossier, "carte-gpib") if lien else None
        if self.lien:
            self.arguments_sim += ["--link", self.lien]
        peripherique = self.brancher()
        if self.lien:
            peripherique = self.lien
        commande = [PASSERELLE, "--port", peripherique, "--journal", self.journal] + list(options)
        if not portmap_present() and "--sans-portmap" not in options:
            commande.append("--portmap")
        self.passerelle = subprocess.Popen(commande, stdout=subprocess.PIPE, text=True)
        ligne = self.passerelle.stdout.readline()
        trouve = re.search(r"vxi11 (\d+) abandon (\d+)", ligne)
        assert trouve, "the gateway did not start: " + ligne
        self.coeur, self.abandon = int(trouve.group(1)), int(trouve.group(2))

    def brancher(self):
        self.sim = subprocess.Popen(self.arguments_sim, stdout=subprocess.PIPE, text=True)
        return self.sim.stdout.readline().strip()

    def debrancher(self):
        self.sim.send_signal(signal.SIGTERM)
        self.sim.wait(timeout=10)

    def sous_sanitiseur(self):
        """Whether the gateway runs under a sanitizer, whose allocator keeps
        freed memory aside: its RSS then tells nothing of the gateway's."""
        with open("/proc/%d/maps" % self.passerelle.pid) as f:
            cartes = f.read()
        return "libasan" in cartes or "libtsan" in cartes

    def rss_ko(self):
        with open("/proc/%d/status" % self.passerelle.pid) as f:
            return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))

    def arreter(self):
        for p in (self.passerelle, self.sim):
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=10)
        # A clean end: no crash, no sanitizer report on the way out.
        assert self.passerelle.returncode == 0, "the gateway ended with %d" % self.passerelle.returncode

    def lire_journal(self, *attendus):
        """The journal once it holds every text expected: its writer thread
        may still be on the last lines."""
        fin = time.monotonic() + 10
        while True:
            with open(self.journal, encoding="utf-8") as f:
                texte = f.read()
            if all(a in texte for a in attendus) or time.monotonic() > fin:
                return texte
            time.sleep(0.05)


def ouvrir(rm, nom, delai_ms=5000):
    instrument = rm.open_resource("TCPIP::127.0.0.1::%s::INSTR" % nom)
    instrument.timeout = delai_ms
    return instrument


class Clients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.banc = Banc()
        cls.rm = pyvisa.ResourceManager("@py")

    @classmethod
    def tearDownClass(cls):
        cls.rm.close()
        cls.banc.arreter()

    def test_query_stb_clear(self):
        i = ouvrir(self.rm, "gpib0,5")
        self.assertEqual(i.query("*IDN?"), "TESTCARTE,INSTRUMENT EMULE,0,1.0\n")
        self.assertEqual(i.read_stb(), 0x01)
        i.clear()
        i.close()
        j = ouvrir(self.rm, "hpib,7")
        j.write_termination = "\n"  # pyvisa's own is CR LF; both are dropped
        self.assertEqual(j.query("MEAS?"), "+2.5\n")
        j.close()
        # Each goes out with the SRQ? that closes it.
        journal = self.banc.lire_journal("reset(5)SRQ?", 'output(7,"MEAS?")')
        self.assertIn("envoi 14 reset(5)SRQ?\\n\\r\n", journal)
        self.assertIn('envoi 25 output(7,"MEAS?")\\n\\rSRQ?\\n\\r', journal)

    def test_lxi_inst0(self):
        sortie = subprocess.run(
            ["lxi", "scpi", "-a", "127.0.0.1", "*IDN?"], capture_output=True, text=True, timeout=30
        ).stdout
        self.assertIn("testcarte,passerelle GPIB,", sortie)

    def test_verrou_bloque_un_autre_client(self):
        a = ouvrir(self.rm, "gpib0,5")
        b = ouvrir(self.rm, "gpib0,5")
        a.lock_excl()
        # pyvisa-py never sets WAITLOCK: its calls fail at once while locked.
        with self.assertRaises(pyvisa.errors.VisaIOError) as erreur:
            b.query("MEAS?")
        # (pyvisa-py reports every write error as an I/O error)
        self.assertIn(erreur.exception.error_code, (pyvisa.constants.StatusCode.error_resource_locked,
                                                    pyvisa.constants.StatusCode.error_io))
        # A client that asks to wait is held until the lock goes.
        c = brut.Client(self.banc.coeur)
        _, lid, _ = c.creer_lien(b"gpib0,5")
        c.envoyer(11, struct.pack(">iIIi", lid, 5000, 20000, 9) + brut.opaque(b"MEAS?"))
        c.s.settimeout(1.0)
        with self.assertRaises(socket.timeout):
            c.s.recv(1)
        self.assertEqual(a.query("MEAS?"), "+1.0\n")
        a.unlock()
        c.s.settimeout(20)
        self.assertEqual(c.reponse()[1], struct.pack(">iI", 0, 5))
        self.assertEqual(c.lire(lid), (0, b"+1.0\n"))
        c.fermer()
        self.assertEqual(b.query("MEAS?"), "+1.0\n")
        b.close()
        # A client that vanishes without a word leaves no lock behind.
        d = brut.Client(self.banc.coeur)
        _, lid, _ = d.creer_lien(b"gpib0,5")
        self.assertEqual(d.appeler(18, struct.pack(">iiI", lid, 0, 0)), (0, struct.pack(">i", 0)))
        d.s.shutdown(socket.SHUT_RDWR)
        d.fermer()
        c = brut.Client(self.banc.coeur)
        _, lid, _ = c.creer_lien(b"gpib0,5")
        c.envoyer(11, struct.pack(">iIIi", lid, 5000, 10000, 9) + brut.opaque(b"MEAS?"))
        self.assertEqual(c.reponse()[1], struct.pack(">iI", 0, 5))
        c.fermer()
        a.close()

    def test_lecture_en_morceaux(self):
        c = brut.Client(self.banc.coeur)
        _, lid, _ = c.creer_lien(b"gpib0,5")
        self.assertEqual(c.ecrire(lid, b"*IDN?"), 0)
        morceaux = []
        for _ in range(5):
            etat, r = c.appeler(12, struct.pack(">iIIIii", lid, 10, 5000, 0, 0, 0))
            erreur, raison, n = struct.unpack(">iiI", r[:12])
            self.assertEqual(erreur, 0)
            morceaux.append((r[12 : 12 + n], raison))
            if raison & 4:
                break
        # Each piece within the size asked, END (4) on the last only.
        self.assertEqual(b"".join(m for m, _ in morceaux), b"TESTCARTE,INSTRUMENT EMULE,0,1.0\n")
        self.assertEqual([r for _, r in morceaux], [1, 1, 1, 4])
        # With the LF as the termination character, the last piece ends on it.
        self.assertEqual(c.ecrire(lid, b"MEAS?"), 0)
        etat, r = c.appeler(12, struct.pack(">iIIIii", lid, 100, 5000, 0, 128, 10))
        self.assertEqual(r, struct.pack(">iiI", 0, 6, 5) + b"+1.0\n" + bytes(3))
        c.fermer()

    def test_delai_puis_reponse_juste(self):
        absent = ouvrir(self.rm, "gpib0,9", delai_ms=300)
        debut = time.monotonic()
        with self.assertRaises(pyvisa.errors.VisaIOError) as erreur:
            absent.query("*IDN?")
        self.assertEqual(erreur.exception.error_code, pyvisa.constants.StatusCode.error_timeout)
        self.assertLess(time.monotonic() - debut, 2.5, "the wait went past the client's time-out")
        absent.close()
        # The board's late Err4 must not go to the next caller.
        i = ouvrir(self.rm, "gpib0,5")
        self.assertEqual(i.query("MEAS?"), "+1.0\n")
        self.assertEqual(i.query("*IDN?"), "TESTCARTE,INSTRUMENT EMULE,0,1.0\n")
        i.close()

    def test_err4_d_une_ecriture(self):
        # The board answers a write to an absent instrument with Err4 once
        # its time-out has passed; that Err4 is the write's, not the reply
        # to the next client's read.
        c = brut.Client(self.banc.coeur)
        _, lid, _ = c.creer_lien(b"gpib0,9")
        self.assertEqual(c.ecrire(lid, b"*RST"), 0)
        i = ouvrir(self.rm, "gpib0,5", delai_ms=20000)
        self.assertEqual(i.query("MEAS?"), "+1.0\n")
        self.assertEqual(i.query("*IDN?"), "TESTCARTE,INSTRUMENT EMULE,0,1.0\n")
        i.close()
        c.fermer()

    def test_deux_clients_en_parallele(self):
        programme = (
            "import pyvisa, sys\n"
            "i = pyvisa.ResourceManager('@py').open_resource('TCPIP::127.0.0.1::gpib0,%s::INSTR')\n"
            "i.timeout = 20000\n"
            "for n in range(40):\n"
            "    r = i.query('MEAS?')\n"
            "    assert r == sys.argv[1], (n, r)\n"
            "    r = i.query('*IDN?')\n"
            "    assert r.startswith('TESTCARTE,'), (n, r)\n"
        )
        clients = [
            subprocess.Popen([sys.executable, "-c", programme % adresse, attendu])
            for adresse, attendu in (("5", "+1.0\n"), ("7", "+2.5\n"))
        ]
        for c in clients:
            self.assertEqual(c.wait(timeout=120), 0)

    def test_abandon_termine_l_attente(self):
        c = brut.Client(self.banc.coeur)
        erreur, lid, port_abandon = c.creer_lien(b"gpib0,9")
        self.assertEqual((erreur, port_abandon), (0, self.banc.abandon))
        self.assertEqual(c.ecrire(lid, b"*IDN?"), 0)
        c.envoyer(12, struct.pack(">iIIIii", lid, 1024, 60000, 0, 0, 0))
        time.sleep(0.3)
        debut = time.monotonic()
        a = brut.Client(self.banc.abandon, brut.ABANDON)
        self.assertEqual(a.appeler(1, struct.pack(">i", lid)), (0, struct.pack(">i", 0)))
        etat, r = c.reponse()
        self.assertEqual(struct.unpack(">i", r[:4])[0], 23)
        self.assertLess(time.monotonic() - debut, 1.0)
        a.fermer()
        c.fermer()
        i = ouvrir(self.rm, "gpib0,7")
        self.assertEqual(i.query("MEAS?"), "+2.5\n")
        i.close()

    def test_srq_rappel(self):
        ecouteur = brut.Ecouteur()
        ecouteur.start()
        c = brut.Client(self.banc.coeur)
        _, lid, _ = c.creer_lien(b"gpib0,5")
        self.assertEqual(c.ecouter_srq(lid, ecouteur, b"poignee5"), (brut.SANS_ERREUR,) * 2)
        self.banc.sim.send_signal(signal.SIGUSR1)  # instrument 5 asks for service
        try:
            self.assertTrue(ecouteur.recu.wait(10), "no device_intr_srq came")
            self.assertEqual(ecouteur.poignees[0], b"poignee5")
            # The gateway's poll cleared the request; the client still reads it.
            _, r = c.appeler(13, struct.pack(">iiII", lid, 0, 0, 5000))
            self.assertEqual(struct.unpack(">iI", r), (0, 0x41))
        finally:
            c.appeler(20, struct.pack(">ii", lid, 0) + brut.opaque(b""))
            c.fermer()

    def test_enregistrements_malformes(self):
        cas = [
            struct.pack(">I", 0x80000000 | 3) + b"abc",                 # shorter than a header
            brut.trame(brut.appel(1, brut.COEUR, 10, b"\xff" * 12)),    # name length beyond the data
            brut.trame(brut.appel(2, brut.COEUR, 11, b"\0\0\0\1")),     # write cut short
            brut.trame(brut.appel(3, brut.COEUR, 12, bytes(40))),       # read with bytes left over
            brut.trame(struct.pack(">IIII", 4, 0, 3, brut.COEUR)),      # RPC version 3
            brut.trame(brut.appel(5, 0x123456, 10, b"")),               # another program
            brut.trame(brut.appel(6, brut.COEUR, 99, b"")),             # no such procedure
        ]
        c = brut.Client(self.banc.coeur)
        for n, donnees in enumerate(cas):
            c.s.sendall(donnees)
        # GARBAGE_ARGS for bad arguments, PROG_UNAVAIL, PROC_UNAVAIL; a
        # denied reply (1) for the RPC version; nothing for the short record.
        attendus = {1: (0, 4), 2: (0, 4), 3: (0, 4), 4: (1, 0), 5: (0, 1), 6: (0, 3)}
        recus = {}
        for _ in attendus:
            r = brut.lire_enregistrement(c.s)
            xid, type_, etat, suite = struct.unpack(">IIII", r[:16])
            recus[xid] = (etat, suite if etat == 1 else struct.unpack(">I", r[20:24])[0])
        self.assertEqual(recus, attendus)
        # A call in three fragments is one call.
        enregistrement = brut.appel(9, brut.COEUR, 10, struct.pack(">iiI", 1, 0, 0) + brut.opaque(b"gpib0,5"))
        c.s.sendall(brut.trame(enregistrement[:5], False) + brut.trame(enregistrement[5:30], False)
                    + brut.trame(enregistrement[30:]))
        etat, resultat = c.reponse()
        self.assertEqual((etat, struct.unpack(">i", resultat[:4])[0]), (0, 0))
        c.fermer()
        # A record longer than any call ends the connection, not the gateway.
        d = brut.Client(self.banc.coeur)
        d.s.sendall(struct.pack(">I", 0x7FFFFFFF) + bytes(1000))
        self.assertIsNone(brut.lire_enregistrement(d.s))
        d.fermer()
        # A flood of junk, then a real client still gets its answers.
        for graine in range(50):
            e = brut.Client(self.banc.coeur)
            e.s.sendall(os.urandom(64 + graine * 7))
            e.fermer()
        i = ouvrir(self.rm, "gpib0,5")
        self.assertEqual(i.query("MEAS?"), "+1.0\n")
        i.close()

    def test_noms(self):
        c = brut.Client(self.banc.coeur)
        for nom, erreur in ((b"gpib0,5", 0), (b"GPIB,7", 0), (b"gpib0", 0), (b"inst0", 0),
                            (b"gpib0,5,3", 3), (b"gpib0,31", 3), (b"gpib0,0", 3), (b"usb0", 3)):
            self.assertEqual(c.creer_lien(nom)[0], erreur, nom)
        _, interface, _ = c.creer_lien(b"gpib0")
        # IFC through docmd; anything else the board cannot do.
        docmd = lambda commande, donnees: c.appeler(
            22, struct.pack(">iiIIiii", interface, 0, 1000, 0, commande, 1, len(donnees)) + brut.opaque(donnees))
        self.assertEqual(struct.unpack(">i", docmd(0x020010, b"")[1][:4])[0], 0)
        self.assertEqual(struct.unpack(">i", docmd(0x020000, b"\x14")[1][:4])[0], 0)
        self.assertEqual(struct.unpack(">i", docmd(0x020003, b"")[1][:4])[0], 8)
        _, lid, _ = c.creer_lien(b"gpib0,5")
        for procedure in (14, 16):  # trigger, remote
            etat, r = c.appeler(procedure, struct.pack(">iiII", lid, 0, 0, 1000))
            self.assertEqual(struct.unpack(">i", r)[0], 8)
        self.assertEqual(c.ecrire(lid, b"A\rB"), 5)
        self.assertEqual(c.ecrire(lid, b"A\0B"), 5)
        # Longer than the board takes in one command: refused, never cut.
        self.assertEqual(c.ecrire(lid, b"A" * 4096), 5)
        c.fermer()
        # Each goes out with the SRQ? that closes it.
        journal = self.banc.lire_journal("clear\\n\\rSRQ?\\n\\r", "dclear\\n\\rSRQ?\\n\\r", "A\\x00B")
        self.assertIn("envoi 13 clear\\n\\rSRQ?\\n\\r", journal)
        self.assertIn("envoi 14 dclear\\n\\rSRQ?\\n\\r", journal)
        self.assertNotIn('output(5,"A', journal)

    def test_message_jusqu_a_end(self):
        c = brut.Client(self.banc.coeur)
        _, lid, _ = c.creer_lien(b"gpib0,5")
        # Held until the chunk with END, a final LF or not: one output(.
        self.assertEqual(c.ecrire(lid, b"ME", fin=False), 0)
        self.assertEqual(c.ecrire(lid, b"AS?\n"), 0)
        self.assertEqual(c.lire(lid), (0, b"+1.0\n"))
        # An LF inside the whole message is refused, not sent in two.
        self.assertEqual(c.ecrire(lid, b"PART1\n", fin=False), 0)
        self.assertEqual(c.ecrire(lid, b"PART2\n"), 5)
        # Beyond the board's one command, without END, refused at once.
        for _ in range(4):
            erreur = c.ecrire(lid, b"A" * 1200, fin=False)
        self.assertEqual(erreur, 5)
        self.assertEqual(c.question(lid, b"*IDN?"), (0, b"TESTCARTE,INSTRUMENT EMULE,0,1.0\n"))
        c.fermer()
        journal = self.banc.lire_journal('output(5,"MEAS?")', 'output(5,"*IDN?")')
        self.assertIn('output(5,"MEAS?")', journal)
        self.assertNotIn('output(5,"ME")', journal)
        self.assertEqual([l for l in journal.splitlines() if "output(" in l and "PART" in l], [])

    def test_abandon_d_une_attente_de_verrou(self):
        a = brut.Client(self.banc.coeur)
        _, lid_a, _ = a.creer_lien(b"gpib0,5")
        self.assertEqual(a.appeler(18, struct.pack(">iiI", lid_a, 0, 0)), (0, struct.pack(">i", 0)))
        c = brut.Client(self.banc.coeur)
        _, lid, _ = c.creer_lien(b"gpib0,5")
        for procedure, arguments, taille in (
            (11, struct.pack(">iIIi", lid, 5000, 20000, 9) + brut.opaque(b"MEAS?"), 8),
            (18, struct.pack(">iiI", lid, 1, 20000), 4),
        ):
            c.envoyer(procedure, arguments)
            time.sleep(0.3)
            # Another host's abort counts for nothing: the call still waits.
            autre = brut.Client(self.banc.abandon, brut.ABANDON, source="127.0.0.2")
            self.assertEqual(autre.appeler(1, struct.pack(">i", lid)), (0, struct.pack(">i", 4)))
            autre.fermer()
            c.s.settimeout(0.5)
            with self.assertRaises(socket.timeout):
                c.s.recv(1, socket.MSG_PEEK)
            c.s.settimeout(20)
            debut = time.monotonic()
            ab = brut.Client(self.banc.abandon, brut.ABANDON)
            self.assertEqual(ab.appeler(1, struct.pack(">i", lid)), (0, struct.pack(">i", 0)))
            etat, r = c.reponse()
            self.assertEqual((len(r), struct.unpack(">i", r[:4])[0]), (taille, 23))
            self.assertLess(time.monotonic() - debut, 1.0)
            ab.fermer()
        # The lock is still the first link's; the other goes on once it is free.
        self.assertEqual(a.question(lid_a, b"MEAS?"), (0, b"+1.0\n"))
        a.fermer()
        self.assertEqual(c.question(lid, b"MEAS?"), (0, b"+1.0\n"))
        c.fermer()

    def test_300_connexions_inactives(self):
        inactives = [socket.create_connection(("127.0.0.1", self.banc.coeur), timeout=10)
                     for _ in range(300)]
        try:
            i = ouvrir(self.rm, "gpib0,5")
            self.assertEqual(i.query("MEAS?"), "+1.0\n")
            sortie = subprocess.run(["lxi", "scpi", "-a", "127.0.0.1", "*IDN?"],
                                    capture_output=True, text=True, timeout=30).stdout
            self.assertIn("testcarte,passerelle GPIB,", sortie)
            i.close()
        finally:
            for s in inactives:
                s.close()
        self.assertIn("place faite", self.banc.lire_journal("place faite"))

    def test_srq_sous_charge(self):
        charge = (
            "import pyvisa, time\n"
            "i = pyvisa.ResourceManager('@py').open_resource('TCPIP::127.0.0.1::gpib0,7::INSTR')\n"
            "i.timeout = 20000\n"
            "fin = time.monotonic() + 6\n"
            "while time.monotonic() < fin:\n"
            "    assert i.query('MEAS?') == '+2.5\\n'\n"
        )
        ecouteur = brut.Ecouteur()
        ecouteur.start()
        c = brut.Client(self.banc.coeur)
        _, lid, _ = c.creer_lien(b"gpib0,5")
        self.assertEqual(c.ecouter_srq(lid, ecouteur, b"charge"), (brut.SANS_ERREUR,) * 2)
        clients = [subprocess.Popen([sys.executable, "-c", charge]) for _ in range(4)]
        try:
            time.sleep(1.5)
            self.banc.sim.send_signal(signal.SIGUSR1)
            # Well within the load: the queue never empties meanwhile.
            self.assertTrue(ecouteur.recu.wait(3), "no device_intr_srq under load")
            self.assertTrue(all(p.poll() is None for p in clients), "the load ended first")
        finally:
            for p in clients:
                self.assertEqual(p.wait(timeout=60), 0)
            c.appeler(20, struct.pack(">ii", lid, 0) + brut.opaque(b""))
            c.fermer()


class Bornes(unittest.TestCase):
    """A client that sends and never reads, and the connection limits."""

    def test_liens_par_connexion(self):
        """A client that takes links without end is refused past its share;
        another client still gets in, and the log is not flooded."""
        banc = Banc("--sans-portmap")
        try:
            c = brut.Client(banc.coeur)
            codes = [c.creer_lien(b"inst0")[0] for _ in range(200)]
            self.assertEqual(codes[:64], [0] * 64)
            self.assertEqual(set(codes[64:]), {9})
            d = brut.Client(banc.coeur)
            erreur, lid, _ = d.creer_lien(b"gpib0,5")
            self.assertEqual(erreur, 0)
            self.assertEqual(d.question(lid, b"MEAS?"), (0, b"+1.0\n"))
            d.fermer()
            c.fermer()
            journal = banc.lire_journal("refusé")
            self.assertLess(journal.count("trop de liens sur cette connexion"), 5)
        finally:
            banc.arreter()

    def test_client_qui_ne_lit_pas(self):
        banc = Banc("--sans-portmap")
        try:
            c = brut.Client(banc.coeur)
            _, lid, _ = c.creer_lien(b"inst0")
            for _ in range(50):
                self.assertEqual(c.question(lid, b"*IDN?")[0], 0)
            repos = banc.rss_ko()
            # device_readstb on the gateway itself, answered at once, io_timeout 1 s.
            appels = b"".join(brut.trame(brut.appel(n, brut.COEUR, 13, struct.pack(">iiII", lid, 0, 0, 1000)))
                              for n in range(1000))
            c.s.settimeout(3)
            envoye = 0
            try:
                while envoye < 500 * 2**20:
                    c.s.sendall(appels)
                    envoye += len(appels)
            except socket.timeout:
                pass
            print("sent %.1f MB before the gateway stopped reading; RSS %d kB at rest, %d kB now"
                  % (envoye / 2**20, repos, banc.rss_ko()), file=sys.stderr)
            self.assertLess(envoye, 100 * 2**20, "the gateway kept reading")
            if not banc.sous_sanitiseur():
                self.assertLess(banc.rss_ko(), 3 * repos)
            # Another client is served meanwhile.
            d = brut.Client(banc.coeur)
            _, lid_d, _ = d.creer_lien(b"gpib0,5")
            self.assertEqual(d.question(lid_d, b"MEAS?"), (0, b"+1.0\n"))
            d.fermer()
            # Stuck past its io_timeout and the margin: closed.
            self.assertIn("ne lit plus ses réponses", banc.lire_journal("ne lit plus ses réponses"))
            c.fermer()
            if not banc.sous_sanitiseur():
                self.assertLess(banc.rss_ko(), 3 * repos)
        finally:
            banc.arreter()

    def test_limites_et_inactivite(self):
        banc = Banc("--sans-portmap", "--connexions-max", "4", "--inactivite-s", "2")
        try:
            lies = []
            for _ in range(3):
                c = brut.Client(banc.coeur)
                lies.append((c, c.creer_lien(b"gpib0,5")[1]))
            oisive = brut.Client(banc.coeur)
            oisive.appeler(0, b"")
            # Full: the link-less one makes room for the newcomer.
            nouveau = brut.Client(banc.coeur)
            lies.append((nouveau, nouveau.creer_lien(b"gpib0,7")[1]))
            self.assertIsNone(brut.lire_enregistrement(oisive.s))
            oisive.fermer()
            # Full of links: refused, and said.
            refuse = brut.Client(banc.coeur)
            refuse.s.sendall(brut.trame(brut.appel(1, brut.COEUR, 0, b"")))
            try:
                self.assertIsNone(brut.lire_enregistrement(refuse.s))
            except ConnectionResetError:
                pass
            refuse.fermer()
            self.assertIn("toutes occupées", banc.lire_journal("toutes occupées"))
            # Idle without a link past the delay: closed; with one: kept.
            c, lid = lies.pop()
            self.assertEqual(c.appeler(23, struct.pack(">i", lid))[1], struct.pack(">i", 0))
            time.sleep(3.5)
            self.assertIsNone(brut.lire_enregistrement(c.s))
            c.fermer()
            for c, lid in lies:
                self.assertEqual(c.question(lid, b"MEAS?"), (0, b"+1.0\n"))
                c.fermer()
        finally:
            banc.arreter()


class Debranchement(unittest.TestCase):
    def test_debrancher_rebrancher(self):
        banc = Banc(lien=True)
        rm = pyvisa.ResourceManager("@py")
        try:
            i = ouvrir(rm, "gpib0,5", delai_ms=3000)
            self.assertEqual(i.query("MEAS?"), "+1.0\n")
            for tour in range(2):
                banc.debrancher()
                fin = time.monotonic() + 10
                while "carte perdue" not in banc.lire_journal() and time.monotonic() < fin:
                    time.sleep(0.1)
                with self.assertRaises(pyvisa.errors.VisaIOError) as erreur:
                    i.query("MEAS?")
                self.assertEqual(erreur.exception.error_code, pyvisa.constants.StatusCode.error_io)
                c = brut.Client(banc.coeur)
                self.assertEqual(c.creer_lien(b"gpib0,7")[0], 3)
                c.fermer()
                banc.brancher()
                fin = time.monotonic() + 15
                while True:
                    try:
                        self.assertEqual(i.query("MEAS?"), "+1.0\n")
                        break
                    except pyvisa.errors.VisaIOError:
                        self.assertLess(time.monotonic(), fin, "the board did not come back")
                        time.sleep(0.2)
                self.assertIsNone(banc.passerelle.poll(), "the gateway ended")
                with open(banc.journal, "w"):
                    pass
            i.close()
        finally:
            rm.close()
            banc.arreter()


class Longues(unittest.TestCase):
    """A 100 kB definite block with a pause inside, longer than the gap."""

    TAILLE = 100000

    @classmethod
    def setUpClass(cls):
        cls.banc = Banc(sim=["--bloc", "%d:1500" % cls.TAILLE])
        cls.rm = pyvisa.ResourceManager("@py")
        donnees = donnees_bloc(cls.TAILLE)
        cls.bloc = b"#6%06d" % cls.TAILLE + donnees
        cls.empreinte = hashlib.sha256(donnees).hexdigest()

    @classmethod
    def tearDownClass(cls):
        cls.rm.close()
        cls.banc.arreter()

    def test_read_raw_exact(self):
        i = ouvrir(self.rm, "gpib0,5", delai_ms=60000)
        i.write("CURV?")
        debut = time.monotonic()
        brut_ = i.read_raw()
        duree = time.monotonic() - debut
        # The block exactly, then the LF that ends the message.
        self.assertEqual(len(brut_), len(self.bloc) + 1)
        self.assertEqual(hashlib.sha256(brut_[8:-1]).hexdigest(), self.empreinte)
        self.assertEqual(brut_, self.bloc + b"\n")
        print("read_raw of %d bytes: %.2f s" % (len(brut_), duree), file=sys.stderr)
        i.close()

    def test_query_binary_values(self):
        i = ouvrir(self.rm, "gpib0,7", delai_ms=60000)
        i.chunk_size = 4096
        valeurs = i.query_binary_values("CURV?", datatype="B", container=bytes)
        self.assertEqual(hashlib.sha256(valeurs).hexdigest(), self.empreinte)
        # The text that follows is read as usual.
        i.close()

    def test_morceaux_dans_la_taille_demandee(self):
        c = brut.Client(self.banc.coeur)
        _, lid, _ = c.creer_lien(b"gpib0,5")
        self.assertEqual(c.ecrire(lid, b"CURV?"), 0)
        recu, raisons = b"", []
        while True:
            etat, r = c.appeler(12, struct.pack(">iIIIii", lid, 16384, 60000, 0, 0, 0))
            erreur, raison, n = struct.unpack(">iiI", r[:12])
            self.assertEqual(erreur, 0)
            self.assertLessEqual(n, 16384)
            recu += r[12 : 12 + n]
            raisons.append(raison)
            if raison & 4:
                break
        self.assertEqual(recu, self.bloc + b"\n")
        self.assertEqual(raisons[:-1], [1] * (len(raisons) - 1))
        c.fermer()


class Refus(unittest.TestCase):
    def test_client_non_autorise(self):
        banc = Banc("--autoriser", "192.0.2.0/24", "--sans-portmap")
        try:
            s = socket.create_connection(("127.0.0.1", banc.coeur), timeout=10)
            s.sendall(brut.trame(brut.appel(1, brut.COEUR, 0, b"")))
            try:
                self.assertEqual(s.recv(100), b"")
            except ConnectionResetError:
                pass
            s.close()
            self.assertIn("refus 127.0.0.1:", banc.lire_journal("refus 127.0.0.1:"))
        finally:
            banc.arreter()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
