#!/usr/bin/env python3
"""testcarte-passerelle's memory: at rest, with 500 idle connections, and
with a client that sends calls and never reads a reply.

bench/passerelle_memoire.py BUILD_DIR prints lines "name | value | unit |
target", as testcarte-bench does, against an emulated board (testcarte-sim).
Targets: 500 idle connections within twice the RSS at rest; a non-reading
client within three times."""

import os
import re
import signal
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "passerelle"))
import vxi11brut as brut  # noqa: E402


def rss_ko(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def ligne(nom, valeur, unite, cible):
    print("%s | %s | %s | %s" % (nom, valeur, unite, cible), flush=True)


def main():
    construction = sys.argv[1]
    sim = subprocess.Popen([os.path.join(construction, "testcarte-sim"), "--instrument", "5=+1.0"],
                           stdout=subprocess.PIPE, text=True)
    peripherique = sim.stdout.readline().strip()
    passerelle = subprocess.Popen([os.path.join(construction, "testcarte-passerelle"), "--port", peripherique,
                                   "--sans-portmap", "--connexions-client", "512"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    coeur = int(re.search(r"vxi11 (\d+)", passerelle.stdout.readline()).group(1))
    try:
        c = brut.Client(coeur)
        _, lid, _ = c.creer_lien(b"gpib0,5")
        for _ in range(100):
            c.question(lid, b"MEAS?")
        time.sleep(0.5)
        repos = rss_ko(passerelle.pid)
        ligne("passerelle RSS au repos", repos, "kB", "-")
        inactives = [socket.create_connection(("127.0.0.1", coeur)) for _ in range(500)]
        time.sleep(1)
        avec = rss_ko(passerelle.pid)
        ligne("passerelle RSS, 500 connexions inactives", avec, "kB", "<= %d" % (2 * repos))
        for s in inactives:
            s.close()
        hostile = brut.Client(coeur)
        _, lid_h, _ = hostile.creer_lien(b"inst0")
        appels = b"".join(brut.trame(brut.appel(n, brut.COEUR, 13, struct.pack(">iiII", lid_h, 0, 0, 1000)))
                          for n in range(1000))
        hostile.s.settimeout(3)
        envoye = 0
        try:
            while envoye < 500 * 2**20:
                hostile.s.sendall(appels)
                envoye += len(appels)
        except socket.timeout:
            pass
        ligne("passerelle RSS, client qui ne lit pas", rss_ko(passerelle.pid), "kB", "<= %d" % (3 * repos))
        ligne("passerelle, octets lus d'un client qui ne lit pas", envoye, "B", "borné")
        hostile.fermer()
        c.fermer()
    finally:
        for p in (passerelle, sim):
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=10)


if __name__ == "__main__":
    main()
