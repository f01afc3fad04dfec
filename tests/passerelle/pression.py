#!/usr/bin/python3
"""The gateway with 1024 descriptors, as a service gets them, under 1100 idle
and 200 slow HTTP connections, then once they are gone: VXI-11 (pyvisa-py and
lxi scpi), a raw socket and the page answer within 2 s, during and after;
and four read-only pages flooding SRQ? while pyvisa-py queries.
Run by pression.sh inside a private network namespace: the gateway serves
the port mapper on port 111 there, and the clients come from many loopback
addresses.

Usage: pression.py GATEWAY SIMULATOR."""

import base64
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxi11brut as brut  # noqa: E402

PASSERELLE, SIMULATEUR = sys.argv[1], sys.argv[2]
IDN = "TESTCARTE,INSTRUMENT EMULE,0,1.0\n"
pyvisa = brut.exiger_pyvisa()


class Pression(unittest.TestCase):
    def setUp(self):
        self.sim = subprocess.Popen([SIMULATEUR, "--instrument", "5=+1.0"],
                                    stdout=subprocess.PIPE, text=True)
        peripherique = self.sim.stdout.readline().strip()
        self.journal = os.path.join(tempfile.mkdtemp(), "journal.txt")
        self.passerelle = subprocess.Popen(
            ["prlimit", "--nofile=1024:1024", PASSERELLE, "--port", peripherique, "--portmap",
             "--web", "0", "--socket", "0=5", "--sans-balayage", "--journal", self.journal],
            stdout=subprocess.PIPE, text=True)
        self.web = self.prise = None
        while self.web is None or self.prise is None:
            ligne = self.passerelle.stdout.readline()
            assert ligne, "the gateway did not start"
            if m := re.search(r"web http://[^:]+:(\d+)/", ligne):
                self.web = int(m.group(1))
            if m := re.search(r"socket (\d+) instrument", ligne):
                self.prise = int(m.group(1))
        self.rm = pyvisa.ResourceManager("@py")

    def tearDown(self):
        self.rm.close()
        for p in (self.passerelle, self.sim):
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=10)
            p.stdout.close()
        self.assertEqual(self.passerelle.returncode, 0)

    def descripteurs(self):
        with open("/proc/%d/limits" % self.passerelle.pid) as f:
            return int(re.search(r"Max open files\s+(\d+)", f.read()).group(1))

    def repondre(self, quand):
        """Every face answers, each within 2 s."""
        def chrono(nom, faire):
            debut = time.monotonic()
            faire()
            self.assertLess(time.monotonic() - debut, 2, "%s %s" % (nom, quand))

        def visa():
            i = self.rm.open_resource("TCPIP::127.0.0.1::gpib0,5::INSTR")
            i.timeout = 2000
            self.assertEqual(i.query("*IDN?"), IDN)
            i.close()

        def lxi():
            sortie = subprocess.run(["lxi", "scpi", "-a", "127.0.0.1", "*IDN?"],
                                    capture_output=True, text=True, timeout=5).stdout
            self.assertIn("testcarte,passerelle", sortie)

        def prise():
            with socket.create_connection(("127.0.0.1", self.prise), timeout=2) as s:
                s.sendall(b"*IDN?\n")
                recu = b""
                while not recu.endswith(b"\n"):
                    bloc = s.recv(4096)
                    self.assertTrue(bloc)
                    recu += bloc
                self.assertEqual(recu.decode(), IDN)

        def page():
            with socket.create_connection(("127.0.0.1", self.web), timeout=2) as s:
                s.sendall(b"GET /etat HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n"
                          % self.web)
                self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 200"))
            with socket.create_connection(("127.0.0.1", self.web), timeout=2) as s:
                cle = base64.b64encode(os.urandom(16))
                s.sendall(b"GET /direct HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                          b"Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                          b"Sec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:%d\r\n\r\n"
                          % (self.web, cle, self.web))
                entete = b""
                while b"\r\n\r\n" not in entete:
                    entete += s.recv(1)
                self.assertTrue(entete.startswith(b"HTTP/1.1 101"), entete)
                donnees = json.dumps({"action": "srq", "id": 1}).encode()
                s.sendall(bytes([0x81, 0x80 | len(donnees)]) + bytes(4) + donnees)
                recu = b""
                while b'"id":1' not in recu:
                    bloc = s.recv(65536)
                    self.assertTrue(bloc)
                    recu += bloc
                self.assertIn(b'"ok":true', recu[recu.rindex(b"{\"id\":1"):])

        for nom, faire in (("pyvisa-py", visa), ("lxi scpi", lxi), ("raw socket", prise),
                           ("page", page)):
            chrono(nom, faire)

    def test_inactifs_et_lents_puis_relaches(self):
        self.assertEqual(self.descripteurs(), 1024)
        # In a process of their own: pyvisa-py's select() takes no
        # descriptor above 1024.
        charge = subprocess.Popen([sys.executable, "-c", CHARGE, str(self.web)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ouvertes = charge.stdout.readline().split()
        self.assertGreaterEqual(int(ouvertes[0]), 1000, ouvertes)
        self.repondre("during")
        charge.stdin.write("\n")  # a byte more on each slow one
        charge.stdin.flush()
        charge.stdout.readline()
        self.repondre("during, once more")
        charge.stdin.close()
        charge.wait(timeout=10)
        charge.stdout.close()
        time.sleep(0.5)
        self.repondre("after")
        # The gateway held within its descriptors and made room, and said so.
        self.assertLess(len(os.listdir("/proc/%d/fd" % self.passerelle.pid)), 1024)
        with open(self.journal, encoding="utf-8") as f:
            self.assertIn("place faite", f.read())

    def test_srq_en_rafale_et_pyvisa(self):
        """Four read-only pages flood SRQ? while pyvisa-py queries: every
        reply right, none an error."""
        pages = []
        for _ in range(4):
            s = socket.create_connection(("127.0.0.1", self.web), timeout=10)
            cle = base64.b64encode(os.urandom(16))
            s.sendall(b"GET /direct HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                      b"Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                      b"Sec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:%d\r\n\r\n"
                      % (self.web, cle, self.web))
            entete = b""
            while b"\r\n\r\n" not in entete:
                entete += s.recv(1)
            self.assertTrue(entete.startswith(b"HTTP/1.1 101"), entete)
            pages.append(s)

        def inonder(s):
            try:
                for i in range(3000):
                    donnees = json.dumps({"action": "srq", "id": i}).encode()
                    s.sendall(bytes([0x81, 0x80 | len(donnees)]) + bytes(4) + donnees)
            except OSError:
                pass
        fils = [threading.Thread(target=inonder, args=(s,), daemon=True) for s in pages]
        for f in fils:
            f.start()
        time.sleep(0.3)
        i = self.rm.open_resource("TCPIP::127.0.0.1::gpib0,5::INSTR")
        i.timeout = 2000
        for _ in range(50):
            self.assertEqual(i.query("*IDN?"), IDN)
        i.close()
        for s in pages:
            s.close()


# 1100 idle and 200 slow connections from many loopback addresses; says how
# many opened, a byte more on each slow one at each line, all closed at the end.
CHARGE = r"""
import resource, socket, sys
_, dur = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (dur, dur))
port = int(sys.argv[1])
def ouvrir(adresse):
    try:
        return socket.create_connection(("127.0.0.1", port), timeout=2, source_address=(adresse, 0))
    except OSError:
        return None
inactifs = [ouvrir("127.0.1.%d" % (1 + n // 100)) for n in range(1100)]
lents = [ouvrir("127.0.2.%d" % (1 + n // 100)) for n in range(200)]
for s in lents:
    try:
        s and s.sendall(b"GET /etat HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Lent: ")
    except OSError:
        pass
print(sum(1 for s in inactifs + lents if s), flush=True)
for _ in sys.stdin:
    for s in lents:
        try:
            s and s.sendall(b"a")
        except OSError:
            pass
    print("ok", flush=True)
"""

if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
