#!/usr/bin/python3
"""The gateway's HiSLIP face against pyvisa-py 0.7 (Debian 13's, on
PYTHONPATH) and a bare client of our own, on an emulated board; VXI-11 from
the same library for the locks shared between the two. Run in a network
namespace of its own: the gateway takes the usual port 4880 and, with no
port mapper there, serves its own.

Usage: hislip.py GATEWAY SIMULATOR. Exits 77 when pyvisa-py has no HiSLIP."""

import hashlib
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
from vxi11brut import donnees_bloc  # noqa: E402

PASSERELLE, SIMULATEUR = sys.argv[1], sys.argv[2]
IGNORE = 77

try:
    import pyvisa
    from pyvisa_py.protocols import hislip  # noqa: F401
except ImportError as e:
    print("pyvisa-py with HiSLIP is missing:", e)
    sys.exit(IGNORE)

ENTETE = "!2sBBIQ"
FATAL, ERREUR, DATA_END = 2, 3, 7


def message(genre, controle=0, parametre=0, charge=b""):
    return struct.pack(ENTETE, b"HS", genre, controle, parametre, len(charge)) + charge


def recevoir(s, delai=5):
    """One message: (type, control code, parameter, payload); None at the close."""
    s.settimeout(delai)
    entete = b""
    while len(entete) < 16:
        morceau = s.recv(16 - len(entete))
        if not morceau:
            return None
        entete += morceau
    prologue, genre, controle, parametre, taille = struct.unpack(ENTETE, entete)
    assert prologue == b"HS", entete
    charge = b""
    while len(charge) < taille:
        charge += s.recv(taille - len(charge))
    return genre, controle, parametre, charge


def ferme(s, delai=5):
    """Whether the peer closed the connection within delai seconds."""
    s.settimeout(delai)
    try:
        while s.recv(4096):
            pass
        return True
    except (ConnectionResetError, socket.timeout):
        return False


class Banc:
    """An emulated board and a gateway on it with --hislip."""

    def __init__(self, *options, sim=()):
        self.dossier = tempfile.mkdtemp()
        self.journal = os.path.join(self.dossier, "journal.txt")
        arguments = [SIMULATEUR, "--err4-ms", "3000", "--instrument", "5=+1.0",
                     "--instrument", "9=+2.5"] + list(sim)
        self.sim = subprocess.Popen(arguments, stdout=subprocess.PIPE, text=True)
        peripherique = self.sim.stdout.readline().strip()
        self.passerelle = subprocess.Popen(
            [PASSERELLE, "--port", peripherique, "--journal", self.journal, "--portmap",
             "--hislip"] + list(options), stdout=subprocess.PIPE, text=True)
        lignes = ""
        while "passerelle prête" not in lignes:
            ligne = self.passerelle.stdout.readline()
            assert ligne, "the gateway did not start: " + lignes
            lignes += ligne
        self.port = int(re.search(r"hislip (\d+)", lignes).group(1))

    def arreter(self):
        for p in (self.passerelle, self.sim):
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=10)
            p.stdout.close()
        assert self.passerelle.returncode == 0, "the gateway ended with %d" % self.passerelle.returncode

    def lire_journal(self, *attendus):
        fin = time.monotonic() + 10
        while True:
            with open(self.journal, encoding="utf-8") as f:
                texte = f.read()
            if all(a in texte for a in attendus) or time.monotonic() > fin:
                return texte
            time.sleep(0.05)

    def brut(self, sous_adresse=b"hislip5"):
        """A bare session: (synchronous, asynchronous) sockets."""
        s = socket.create_connection(("127.0.0.1", self.port))
        s.sendall(message(0, 0, 0x01005859, sous_adresse))
        genre, controle, parametre, _ = recevoir(s)
        assert genre == 1, genre
        a = socket.create_connection(("127.0.0.1", self.port))
        a.sendall(message(17, 0, parametre & 0xFFFF))
        assert recevoir(a)[0] == 18
        return s, a


def ouvrir(rm, nom, delai_ms=5000):
    instrument = rm.open_resource("TCPIP::127.0.0.1::%s::INSTR" % nom)
    instrument.timeout = delai_ms
    return instrument


def client_hislip(instrument):
    """pyvisa-py's HiSLIP client object behind a resource."""
    return instrument.visalib.sessions[instrument.session].interface


class Hislip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.banc = Banc()
        cls.rm = pyvisa.ResourceManager("@py")

    @classmethod
    def tearDownClass(cls):
        cls.rm.close()
        cls.banc.arreter()

    def test_requetes_5_et_9(self):
        for nom, mesure in (("hislip5", "+1.0"), ("hislip9", "+2.5"), ("hislip9,4880", "+2.5")):
            i = ouvrir(self.rm, nom)
            self.assertEqual(i.query("*IDN?"), "TESTCARTE,INSTRUMENT EMULE,0,1.0\n")
            self.assertEqual(i.query("MEAS?"), mesure + "\n")
            i.close()
        journal = self.banc.lire_journal('output(9,"MEAS?")')
        self.assertIn('output(5,"MEAS?")', journal)
        self.assertIn('output(9,"MEAS?")', journal)

    def test_passerelle_hislip0(self):
        i = ouvrir(self.rm, "hislip0")
        self.assertTrue(i.query("*IDN?").lower().startswith("testcarte,passerelle gpib,"))
        i.close()

    def test_sous_adresses_refusees(self):
        # An empty, unknown or out-of-range sub-address: FatalError, then the
        # close; never a session, nothing on the bus.
        for nom in (b"", b"hislip", b"hislip31", b"inst0", b"hislip5 "):
            with self.subTest(nom=nom):
                s = socket.create_connection(("127.0.0.1", self.banc.port))
                s.sendall(message(0, 0, 0x01005859, nom))
                genre, controle, _, _ = recevoir(s)
                self.assertEqual((genre, controle), (FATAL, 3))
                self.assertTrue(ferme(s))
                s.close()

    def test_ordures_puis_client_servi(self):
        cas = [b"GET / HTTP/1.0\r\n\r\n" + b"x" * 64, b"\x00" * 16, b"SH" + b"\x00" * 14]
        for ordure in cas:
            with self.subTest(ordure=ordure[:8]):
                s = socket.create_connection(("127.0.0.1", self.banc.port))
                s.sendall(ordure)
                genre, controle, _, _ = recevoir(s)
                self.assertEqual(genre, FATAL)
                self.assertTrue(ferme(s))
                s.close()
        # A session that sends a bad header after a good start is closed,
        # its second channel too.
        s, a = self.banc.brut()
        s.sendall(b"XX" + b"\x00" * 14)
        self.assertEqual(recevoir(s)[:2], (FATAL, 1))
        self.assertTrue(ferme(s))
        self.assertTrue(ferme(a))
        i = ouvrir(self.rm, "hislip5")
        self.assertEqual(i.query("MEAS?"), "+1.0\n")
        i.close()

    def test_clients_hostiles(self):
        # Idle: a connection that never initializes is told so and closed.
        muet = socket.create_connection(("127.0.0.1", self.banc.port))
        debut = time.monotonic()
        # Endless: a message that never ends outgrows the board's command;
        # its end draws an Error, and the session goes on.
        s, a = self.banc.brut()
        for k in range(100):
            s.sendall(message(6, 0, 0xFFFFFF00 + 2 * k, b"z" * 1000))
        s.sendall(message(DATA_END, 0, 0xFFFFFF00 + 200, b"\n"))
        self.assertEqual(recevoir(s)[:2], (ERREUR, 0))
        s.sendall(message(DATA_END, 0, 0xFFFFFF00 + 202, b"MEAS?\n"))
        self.assertEqual(recevoir(s)[3], b"+1.0\n")
        # Flooding: thousands of queries never read, then gone; the next
        # client is served at once.
        inonde, _ = self.banc.brut(b"hislip9")
        inonde.sendall(b"".join(message(DATA_END, 0, 2 * k, b"MEAS?\n") for k in range(3000)))
        inonde.close()
        i = ouvrir(self.rm, "hislip9")
        self.assertEqual(i.query("MEAS?"), "+2.5\n")
        i.close()
        self.assertEqual(recevoir(muet, 15)[:2], (FATAL, 3))
        self.assertTrue(ferme(muet))
        self.assertLess(time.monotonic() - debut, 15)
        for x in (muet, s, a):
            x.close()

    def test_types_inconnus_et_trigger(self):
        s, a = self.banc.brut()
        # Unknown type, a vendor's, a server's own message, a trigger: an
        # Error each, and the session goes on.
        for genre, code in ((99, 1), (200, 3), (1, 1), (12, 0)):
            s.sendall(message(genre, 0, 0xFFFFFF00, b"abc"))
            self.assertEqual(recevoir(s)[:2], (ERREUR, code))
        a.sendall(message(99))
        self.assertEqual(recevoir(a)[:2], (ERREUR, 1))
        s.sendall(message(DATA_END, 0, 0xFFFFFF02, b"MEAS?\n"))
        self.assertEqual(recevoir(s), (DATA_END, 0, 0xFFFFFF02, b"+1.0\n"))
        self.assertNotIn("output(5,\"abc\")", self.banc.lire_journal())
        s.close()
        a.close()

    def test_message_trop_grand(self):
        s, a = self.banc.brut()
        # Beyond the size given: Error, the message it began is dropped, and
        # the stream stays in step.
        s.sendall(message(6, 0, 0xFFFFFF00, b"y" * (1 << 20)))
        self.assertEqual(recevoir(s)[:2], (ERREUR, 4))
        s.sendall(message(DATA_END, 0, 0xFFFFFF02, b"*IDN?\n"))
        self.assertEqual(recevoir(s)[:2], (ERREUR, 0))
        s.sendall(message(DATA_END, 0, 0xFFFFFF02, b"*IDN?\n"))
        self.assertEqual(recevoir(s)[3], b"TESTCARTE,INSTRUMENT EMULE,0,1.0\n")
        a.sendall(message(15, 0, 0, struct.pack("!Q", 64)))
        genre, _, _, charge = recevoir(a)
        self.assertEqual(genre, 16)
        self.assertEqual(struct.unpack("!Q", charge)[0], 1 << 16)
        # The reply comes in messages no larger than the client takes. The
        # reply before was read: RMT-delivered says so.
        s.sendall(message(DATA_END, 1, 0xFFFFFF04, b"*IDN?\n"))
        morceaux = []
        while True:
            genre, _, parametre, charge = recevoir(s)
            self.assertEqual(parametre, 0xFFFFFF04)
            self.assertLessEqual(len(charge) + 16, 64)
            morceaux.append(charge)
            if genre == DATA_END:
                break
        self.assertEqual(b"".join(morceaux), b"TESTCARTE,INSTRUMENT EMULE,0,1.0\n")
        s.close()
        a.close()

    def test_verrou_exclusif(self):
        a = ouvrir(self.rm, "hislip5", delai_ms=1000)
        b = ouvrir(self.rm, "hislip5", delai_ms=1000)
        ha, hb = client_hislip(a), client_hislip(b)
        self.assertEqual(ha.async_lock_request(0.5), "success")
        self.assertEqual(hb.async_lock_request(0.3), "failure")
        self.assertEqual(ha.async_lock_info(), 1)
        self.assertEqual(a.query("MEAS?"), "+1.0\n")
        with self.assertRaises(pyvisa.errors.VisaIOError):
            b.query("MEAS?")
        self.assertIn("verrouillé", self.banc.lire_journal("verrouillé"))
        self.assertEqual(ha.async_lock_release(), "success")
        self.assertEqual(b.query("MEAS?"), "+1.0\n")
        # A wait ends as soon as the holder releases.
        self.assertEqual(ha.async_lock_request(0.5), "success")
        a.close()  # a session gone releases its locks
        self.assertEqual(hb.async_lock_request(2), "success")
        self.assertEqual(hb.async_lock_release(), "success")
        b.close()

    def test_verrous_partages(self):
        a = ouvrir(self.rm, "hislip9")
        b = ouvrir(self.rm, "hislip9")
        c = ouvrir(self.rm, "hislip9")
        ha, hb, hc = client_hislip(a), client_hislip(b), client_hislip(c)
        self.assertEqual(ha.async_lock_request(0.5, "banc"), "success")
        self.assertEqual(hb.async_lock_request(0.5, "banc"), "success")
        self.assertEqual(hc.async_lock_request(0.2, "autre"), "failure")
        self.assertEqual(hc.async_lock_request(0.2), "failure")
        self.assertEqual(a.query("MEAS?"), "+2.5\n")
        self.assertEqual(b.query("MEAS?"), "+2.5\n")
        self.assertEqual(ha.async_lock_release(), "success shared")
        self.assertEqual(hb.async_lock_release(), "success shared")
        self.assertEqual(hb.async_lock_release(), "error")
        self.assertEqual(hc.async_lock_request(0.2), "success")
        self.assertEqual(hc.async_lock_release(), "success")
        for i in (a, b, c):
            i.close()

    def test_verrou_hislip_contre_vxi11(self):
        h = ouvrir(self.rm, "hislip5")
        v = ouvrir(self.rm, "gpib0,5", delai_ms=1000)
        hh = client_hislip(h)
        self.assertEqual(hh.async_lock_request(0.5), "success")
        with self.assertRaises(pyvisa.errors.VisaIOError):
            v.lock_excl(timeout=200)
        with self.assertRaises(pyvisa.errors.VisaIOError):
            v.query("MEAS?")
        self.assertEqual(hh.async_lock_release(), "success")
        v.lock_excl(timeout=200)
        self.assertEqual(hh.async_lock_request(0.3), "failure")
        self.assertEqual(hh.async_lock_info(), 1)
        v.unlock()
        self.assertEqual(hh.async_lock_request(0.3), "success")
        self.assertEqual(hh.async_lock_release(), "success")
        h.close()
        v.close()

    def test_device_clear(self):
        i = ouvrir(self.rm, "hislip9")
        i.clear()
        self.assertIn("envoi 14 reset(9)SRQ?\\n\\r\n",
                      self.banc.lire_journal("envoi 14 reset(9)SRQ?"))
        # The session goes on after the clear, its message ids started again.
        self.assertEqual(i.query("MEAS?"), "+2.5\n")
        i.close()

    def test_srq_puis_octet_d_etat(self):
        i = ouvrir(self.rm, "hislip5")
        h = client_hislip(i)
        self.assertEqual(h.async_status_query(), 0x01)
        debut = time.monotonic()
        self.banc.sim.send_signal(signal.SIGUSR1)  # the first instrument, 5, asks for service
        genre, octet, _, _ = recevoir(h._async, 1.0)
        self.assertLess(time.monotonic() - debut, 1.0)
        self.assertEqual((genre, octet), (20, 0x41))
        # The watch's poll cleared the request; the next status shows bit 6
        # once, then no more.
        self.assertEqual(h.async_status_query(), 0x41)
        self.assertEqual(h.async_status_query(), 0x01)
        i.close()

    def test_retour_en_local(self):
        i = ouvrir(self.rm, "hislip9")
        h = client_hislip(i)
        h.async_remote_local_control("disableAndGTL")
        # It goes out with the SRQ? that closes it.
        self.assertIn("envoi 14 local(9)SRQ?\\n\\r\n",
                      self.banc.lire_journal("envoi 14 local(9)SRQ?"))
        i.close()


class Longues(unittest.TestCase):
    """A 100 kB definite block with a pause inside."""

    TAILLE = 100000

    def test_bloc_octet_pour_octet(self):
        banc = Banc(sim=["--bloc", "%d:1500" % self.TAILLE])
        rm = pyvisa.ResourceManager("@py")
        try:
            i = ouvrir(rm, "hislip5", delai_ms=60000)
            i.write("CURV?")
            brut = i.read_raw()
            # The block exactly, then the LF that ends the message.
            bloc = b"#6%06d" % self.TAILLE + donnees_bloc(self.TAILLE) + b"\n"
            self.assertEqual(len(brut), len(bloc))
            self.assertEqual(hashlib.sha256(brut).hexdigest(), hashlib.sha256(bloc).hexdigest())
            i.close()
        finally:
            rm.close()
            banc.arreter()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
