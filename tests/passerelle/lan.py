#!/usr/bin/python3
"""The gateway's LAN faces against real clients from Debian, on an emulated
board: raw SCPI sockets through pyvisa-py and lxi-tools.

Usage: lan.py GATEWAY SIMULATOR. Exits 77 when a client is missing."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxi11brut as brut  # noqa: E402

PASSERELLE, SIMULATEUR = sys.argv[1], sys.argv[2]
IGNORE = 77

try:
    import pyvisa
except ImportError:
    print("python3-pyvisa and python3-pyvisa-py are missing")
    sys.exit(IGNORE)
if not shutil.which("lxi"):
    print("lxi-tools is missing")
    sys.exit(IGNORE)

IDN = "TESTCARTE,INSTRUMENT EMULE,0,1.0"


class Banc:
    """An emulated board with instruments 5 and 7, and a gateway on it
    serving raw sockets for 5, 7 and the empty address 30."""

    def __init__(self, *options):
        self.dossier = tempfile.mkdtemp()
        self.sim = subprocess.Popen(
            [SIMULATEUR, "--err4-ms", "200", "--instrument", "5=+1.0", "--instrument", "7=+2.5"],
            stdout=subprocess.PIPE, text=True)
        peripherique = self.sim.stdout.readline().strip()
        commande = [PASSERELLE, "--port", peripherique, "--sans-portmap",
                    "--socket", "0=5", "--socket", "0=7", "--socket", "0=30"] + list(options)
        self.passerelle = subprocess.Popen(commande, stdout=subprocess.PIPE, text=True)
        self.prises = {}
        self.sortie = []
        while True:
            ligne = self.passerelle.stdout.readline()
            assert ligne, "the gateway did not start"
            self.sortie.append(ligne)
            trouve = re.match(r"socket (\d+) instrument (\d+)", ligne)
            if trouve:
                self.prises[int(trouve.group(2))] = int(trouve.group(1))
            trouve = re.search(r"vxi11 (\d+)", ligne)
            if trouve:
                self.coeur = int(trouve.group(1))
                break

    def arreter(self):
        for p in (self.passerelle, self.sim):
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=10)
        assert self.passerelle.returncode == 0, "the gateway ended with %d" % self.passerelle.returncode


class Prises(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.banc = Banc()
        cls.rm = pyvisa.ResourceManager("@py")

    @classmethod
    def tearDownClass(cls):
        cls.rm.close()
        cls.banc.arreter()

    def ouvrir(self, adresse):
        i = self.rm.open_resource("TCPIP::127.0.0.1::%d::SOCKET" % self.banc.prises[adresse],
                                  read_termination="\n", write_termination="\n")
        i.timeout = 10000
        return i

    def test_pyvisa_question_et_ecriture(self):
        i = self.ouvrir(7)
        self.assertEqual(i.query("*IDN?"), IDN)
        i.write("CONF:VOLT")  # no reply is read back for a line without "?"
        self.assertEqual(i.query("MEAS?"), "+2.5")
        i.close()

    def test_lxi_scpi_raw(self):
        sortie = subprocess.run(
            ["lxi", "scpi", "--raw", "-p", str(self.banc.prises[5]), "-a", "127.0.0.1", "MEAS?"],
            capture_output=True, text=True, timeout=30).stdout
        self.assertEqual(sortie.strip(), "+1.0")

    def test_refus_en_une_ligne_d_erreur(self):
        i = self.ouvrir(7)
        # What the board's framing cannot carry never reaches it.
        self.assertRegex(i.query("A\rB?"), r"^Erreur : .*CR.* rien n'est envoye$")
        self.assertRegex(i.query("X" * 5000 + "?"), r"^Erreur : .*4096")
        self.assertRegex(i.query("Y" * 70000 + "?"), r"^Erreur : ligne de plus de 65536")
        # An address where nobody answers.
        j = self.ouvrir(30)
        self.assertRegex(j.query("*IDN?"), r"^Erreur : ")
        # The socket goes on after its errors.
        self.assertEqual(i.query("*IDN?"), IDN)
        i.close()
        j.close()

    def test_clients_en_parallele_sans_reponse_croisee(self):
        erreurs = []

        def client(adresse, attendu):
            try:
                i = self.ouvrir(adresse)
                for n in range(40):
                    if n % 2:
                        self.assertEqual(i.query("MEAS?"), attendu)
                    else:
                        self.assertEqual(i.query("*IDN?"), IDN)
                i.close()
            except Exception as e:  # noqa: BLE001
                erreurs.append(e)

        fils = [threading.Thread(target=client, args=a)
                for a in ((5, "+1.0"), (7, "+2.5"), (7, "+2.5"), (5, "+1.0"))]
        for f in fils:
            f.start()
        # A VXI-11 client at the same time, on the same guard.
        c = brut.Client(self.banc.coeur)
        _, lid, _ = c.creer_lien(b"gpib0,7")
        for _ in range(20):
            self.assertEqual(c.question(lid, b"MEAS?"), (0, b"+2.5\n"))
        c.fermer()
        for f in fils:
            f.join(60)
        self.assertEqual(erreurs, [])

    def test_verrou_vxi11_respecte(self):
        c = brut.Client(self.banc.coeur)
        _, lid, _ = c.creer_lien(b"gpib0,5", verrou=True)
        i = self.ouvrir(5)
        self.assertRegex(i.query("MEAS?"), r"^Erreur : instrument 5 verrouille par le lien %d de "
                         r"127\.0\.0\.1:\d+ \(gpib0,5\)" % lid)
        c.fermer()
        # The lock goes with its connection.
        for _ in range(50):
            reponse = i.query("MEAS?")
            if reponse == "+1.0":
                break
        self.assertEqual(reponse, "+1.0")
        i.close()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
