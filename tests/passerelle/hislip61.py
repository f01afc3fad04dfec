#!/usr/bin/python3
"""HiSLIP as IVI-6.1 has it, through a bare client of our own on an emulated
board: MAV in the status byte while a reply waits unread, a new message
interrupting an unread reply in synchronized mode, the errors of a second
Initialize or AsyncInitialize and of a maximum message size too small, and
a lock wait that lasts its whole time-out.

Usage: hislip61.py GATEWAY SIMULATOR."""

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

PASSERELLE, SIMULATEUR = sys.argv[1], sys.argv[2]
IDN = b"TESTCARTE,INSTRUMENT EMULE,0,1.0\n"
ENTETE = ">2sBBIQ"
FATALE, ERREUR, DATA_END, INTERROMPU, ASYNC_INTERROMPU = 2, 3, 7, 13, 14
ASYNC_LOCK, ASYNC_LOCK_RESPONSE = 4, 5
ASYNC_MAX, ASYNC_MAX_RESPONSE, ASYNC_STATUS, ASYNC_STATUS_RESPONSE = 15, 16, 21, 22
PREMIER_ID = 0xFFFFFF00


def message(genre, controle=0, parametre=0, charge=b""):
    return struct.pack(ENTETE, b"HS", genre, controle, parametre, len(charge)) + charge


def recevoir(s, delai=10):
    """One message: (type, control code, parameter, payload); None at the close."""
    s.settimeout(delai)
    entete = b""
    while len(entete) < 16:
        morceau = s.recv(16 - len(entete))
        if not morceau:
            return None
        entete += morceau
    _, genre, controle, parametre, taille = struct.unpack(ENTETE, entete)
    charge = b""
    while len(charge) < taille:
        charge += s.recv(taille - len(charge))
    return genre, controle, parametre, charge


class Hislip61(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = subprocess.Popen([SIMULATEUR, "--instrument", "5=+1.0"],
                                   stdout=subprocess.PIPE, text=True)
        peripherique = cls.sim.stdout.readline().strip()
        cls.passerelle = subprocess.Popen(
            [PASSERELLE, "--port", peripherique, "--sans-portmap", "--hislip"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        lignes = ""
        while "passerelle prête" not in lignes:
            ligne = cls.passerelle.stdout.readline()
            assert ligne, "the gateway did not start"
            lignes += ligne
        cls.port = int(re.search(r"hislip (\d+)", lignes).group(1))

    @classmethod
    def tearDownClass(cls):
        for p in (cls.passerelle, cls.sim):
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=10)
            p.stdout.close()

    def session(self):
        s = socket.create_connection(("127.0.0.1", self.port))
        s.sendall(message(0, 0, 0x01005859, b"hislip5"))
        genre, _, parametre, _ = recevoir(s)
        self.assertEqual(genre, 1)
        a = socket.create_connection(("127.0.0.1", self.port))
        a.sendall(message(17, 0, parametre & 0xFFFF))
        self.assertEqual(recevoir(a)[0], 18)
        self.addCleanup(s.close)
        self.addCleanup(a.close)
        return s, a, parametre & 0xFFFF

    def statut(self, a, livre=0):
        a.sendall(message(ASYNC_STATUS, livre, 0))
        genre, octet, _, _ = recevoir(a)
        self.assertEqual(genre, ASYNC_STATUS_RESPONSE)
        return octet

    def test_mav_tant_qu_une_reponse_attend(self):
        s, a, _ = self.session()
        s.sendall(message(DATA_END, 0, PREMIER_ID, b"*IDN?\n"))
        # The status query runs behind the message: the reply is there, unread.
        self.assertTrue(self.statut(a) & 0x10)
        self.assertEqual(recevoir(s), (DATA_END, 0, PREMIER_ID, IDN))
        # Taken: the client says so, and MAV goes.
        self.assertFalse(self.statut(a, livre=1) & 0x10)

    def test_nouveau_message_interrompt_la_reponse_non_lue(self):
        s, a, _ = self.session()
        s.sendall(message(DATA_END, 0, PREMIER_ID, b"*IDN?\n"))
        self.assertTrue(self.statut(a) & 0x10)
        # A new message without RMT-delivered: the reply before was not taken.
        s.sendall(message(DATA_END, 0, PREMIER_ID + 2, b"MEAS?\n"))
        self.assertEqual(recevoir(s), (DATA_END, 0, PREMIER_ID, IDN))
        self.assertEqual(recevoir(s)[:3], (INTERROMPU, 0, PREMIER_ID))
        self.assertEqual(recevoir(a)[:3], (ASYNC_INTERROMPU, 0, PREMIER_ID))
        self.assertEqual(recevoir(s), (DATA_END, 0, PREMIER_ID + 2, b"+1.0\n"))
        # With RMT-delivered, nothing is interrupted.
        s.sendall(message(DATA_END, 1, PREMIER_ID + 4, b"*IDN?\n"))
        self.assertEqual(recevoir(s), (DATA_END, 0, PREMIER_ID + 4, IDN))

    def test_deuxiemes_initialisations_fatales(self):
        s, a, id_session = self.session()
        b = socket.create_connection(("127.0.0.1", self.port))
        self.addCleanup(b.close)
        b.sendall(message(17, 0, id_session))
        genre, _, _, texte = recevoir(b)
        self.assertEqual(genre, FATALE)
        self.assertIn("déjà son canal asynchrone", texte.decode())
        s.sendall(message(0, 0, 0x01005859, b"hislip5"))
        genre, _, _, texte = recevoir(s)
        self.assertEqual(genre, FATALE)
        self.assertIn("Initialize", texte.decode())
        self.assertIsNone(recevoir(s))

    def test_taille_maximale_trop_petite(self):
        _, a, _ = self.session()
        for taille in (0, 1, 16):
            a.sendall(message(ASYNC_MAX, 0, 0, struct.pack(">Q", taille)))
            self.assertEqual(recevoir(a)[0], ERREUR, taille)
        a.sendall(message(ASYNC_MAX, 0, 0, struct.pack(">Q", 17)))
        self.assertEqual(recevoir(a)[0], ASYNC_MAX_RESPONSE)

    def test_attente_de_verrou_entiere(self):
        _, a, _ = self.session()
        _, b, _ = self.session()
        a.sendall(message(ASYNC_LOCK, 1, 0))
        self.assertEqual(recevoir(a)[:2], (ASYNC_LOCK_RESPONSE, 1))
        debut = time.monotonic()
        b.sendall(message(ASYNC_LOCK, 1, 1000))
        self.assertEqual(recevoir(b)[:2], (ASYNC_LOCK_RESPONSE, 0))
        self.assertGreaterEqual(time.monotonic() - debut, 0.999)


class NonLu(unittest.TestCase):
    def test_client_qui_ne_lit_pas(self):
        """40 queries of 200 kB blocks never read: past 1 MiB unread the
        messages are not carried out, and the client is closed after the
        reply time-out and the grace."""
        journal = os.path.join(tempfile.mkdtemp(), "journal.txt")
        sim = subprocess.Popen([SIMULATEUR, "--instrument", "5=+1.0", "--bloc", "200000"],
                               stdout=subprocess.PIPE, text=True)
        peripherique = sim.stdout.readline().strip()
        passerelle = subprocess.Popen(
            [PASSERELLE, "--port", peripherique, "--sans-portmap", "--hislip", "0",
             "--journal", journal], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            lignes = ""
            while "passerelle prête" not in lignes:
                lignes += passerelle.stdout.readline()
            port = int(re.search(r"hislip (\d+)", lignes).group(1))
            s = socket.create_connection(("127.0.0.1", port))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(message(0, 0, 0x01005859, b"hislip5"))
            genre, _, parametre, _ = recevoir(s)
            a = socket.create_connection(("127.0.0.1", port))
            a.sendall(message(17, 0, parametre & 0xFFFF))
            recevoir(a)
            debut = time.monotonic()
            s.sendall(b"".join(message(DATA_END, 1, PREMIER_ID + 2 * n, b"MEAS?\n")
                               for n in range(40)))
            # The asynchronous channel sees its session closed with the other.
            self.assertIsNone(recevoir(a, delai=60))
            self.assertLess(time.monotonic() - debut, 45)
            with open(journal, encoding="utf-8", errors="replace") as f:
                self.assertLess(f.read().count("réponse de 2000"), 40)
            s.close()
            a.close()
        finally:
            for p in (passerelle, sim):
                p.send_signal(signal.SIGTERM)
                p.wait(timeout=10)
                p.stdout.close()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
