"""A bare VXI-11 client and interrupt listener over raw sockets, for the
cases the real clients cannot make: malformed records, abort, SRQ callbacks;
and a bare client of the page's WebSocket."""

import base64
import json
import os
import shutil
import socket
import struct
import sys
import threading

COEUR, ABANDON, INTERRUPTION = 0x0607AF, 0x0607B0, 0x0607B1
# The reply of a call that went well and whose error is 0.
SANS_ERREUR = (0, struct.pack(">i", 0))


def opaque(octets):
    return struct.pack(">I", len(octets)) + octets + b"\0" * (-len(octets) % 4)


def trame(enregistrement, dernier=True):
    return struct.pack(">I", (0x80000000 if dernier else 0) | len(enregistrement)) + enregistrement


def appel(xid, programme, procedure, arguments, version=1):
    return struct.pack(">IIIIII", xid, 0, 2, programme, version, procedure) + bytes(16) + arguments


def lire_enregistrement(s):
    donnees = b""
    while True:
        entete = recevoir(s, 4)
        if entete is None:
            return None
        (mot,) = struct.unpack(">I", entete)
        morceau = recevoir(s, mot & 0x7FFFFFFF)
        if morceau is None:
            return None
        donnees += morceau
        if mot & 0x80000000:
            return donnees


def recevoir(s, n):
    donnees = b""
    while len(donnees) < n:
        bloc = s.recv(n - len(donnees))
        if not bloc:
            return None
        donnees += bloc
    return donnees


class Client:
    """One connection to the core or the abort channel."""

    def __init__(self, port, programme=COEUR, source=None):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=20,
                                          source_address=(source, 0) if source else None)
        self.programme = programme
        self.xid = 0

    def fermer(self):
        self.s.close()

    def envoyer(self, procedure, arguments):
        self.xid += 1
        self.s.sendall(trame(appel(self.xid, self.programme, procedure, arguments)))

    def reponse(self):
        """(accept_stat, results) of the next reply."""
        r = lire_enregistrement(self.s)
        assert r is not None, "connection closed"
        xid, type_, etat, _, _, accepte = struct.unpack(">IIIIII", r[:24])
        assert type_ == 1 and etat == 0
        return accepte, r[24:]

    def appeler(self, procedure, arguments):
        self.envoyer(procedure, arguments)
        return self.reponse()

    def creer_lien(self, nom, verrou=False, delai_verrou=0):
        etat, r = self.appeler(10, struct.pack(">iiI", 1, int(verrou), delai_verrou) + opaque(nom))
        erreur, lid, port_abandon, _ = struct.unpack(">iiII", r)
        return erreur, lid, port_abandon

    def ecrire(self, lid, texte, delai=5000, fin=True):
        etat, r = self.appeler(11, struct.pack(">iIIi", lid, delai, 0, 8 if fin else 0) + opaque(texte))
        return struct.unpack(">iI", r)[0]

    def lire(self, lid, delai=5000, taille=1024):
        etat, r = self.appeler(12, struct.pack(">iIIIii", lid, taille, delai, 0, 0, 0))
        erreur, raison, n = struct.unpack(">iiI", r[:12])
        return erreur, r[12 : 12 + n]

    def ecouter_srq(self, lid, ecouteur, poignee):
        """create_intr_chan to the listener, then device_enable_srq on the
        link with the handle: the two replies."""
        canal = struct.pack(">IIIIi", 0x7F000001, ecouteur.port, INTERRUPTION, 1, 0)
        return (self.appeler(25, canal),
                self.appeler(20, struct.pack(">ii", lid, 1) + opaque(poignee)))

    def question(self, lid, texte, delai=5000):
        assert self.ecrire(lid, texte, delai) == 0
        return self.lire(lid, delai)


class Ecouteur(threading.Thread):
    """The client side of the interrupt channel: records device_intr_srq calls."""

    def __init__(self):
        super().__init__(daemon=True)
        self.serveur = socket.socket()
        self.serveur.bind(("127.0.0.1", 0))
        self.serveur.listen(1)
        self.port = self.serveur.getsockname()[1]
        self.poignees = []
        self.recu = threading.Event()

    def run(self):
        s, _ = self.serveur.accept()
        while True:
            r = lire_enregistrement(s)
            if r is None:
                return
            _, type_, _, programme, _, procedure = struct.unpack(">IIIIII", r[:24])
            if type_ == 0 and programme == INTERRUPTION and procedure == 30:
                (n,) = struct.unpack(">I", r[40:44])
                self.poignees.append(r[44 : 44 + n])
                self.recu.set()


# What a test of real clients needs, or it exits 77 (skipped).
IGNORE = 77


def exiger_pyvisa(lxi=True):
    """pyvisa with pyvisa-py, and lxi-tools when asked; the module, or exit 77."""
    try:
        import pyvisa
    except ImportError:
        print("python3-pyvisa and python3-pyvisa-py are missing")
        sys.exit(IGNORE)
    if lxi and not shutil.which("lxi"):
        print("lxi-tools is missing")
        sys.exit(IGNORE)
    return pyvisa


def portmap_present():
    try:
        socket.create_connection(("127.0.0.1", 111), timeout=1).close()
        return True
    except OSError:
        return False


def exiger_portmap():
    """A port mapper on port 111, or the right to serve one; or exit 77."""
    if not portmap_present() and os.geteuid() != 0:
        print("no port mapper on port 111, and not root to serve one")
        sys.exit(IGNORE)


def donnees_bloc(n):
    """The random data of the emulator's block of n bytes."""
    alea = (0x9E3779B9 ^ n) & 0xFFFFFFFF
    donnees = bytearray(n)
    for k in range(n):
        alea ^= (alea << 13) & 0xFFFFFFFF
        alea ^= alea >> 17
        alea ^= (alea << 5) & 0xFFFFFFFF
        donnees[k] = alea >> 24
    valeurs = min(n, 256)
    for v in range(valeurs):
        donnees[v * (n // valeurs)] = (v + 10) % 256
    return bytes(donnees)


class WebSocket:
    """A bare WebSocket client: the handshake, masked text frames out,
    unmasked frames in."""

    def __init__(self, port, origine="http://127.0.0.1:%d", hote="127.0.0.1:%d"):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=20)
        cle = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall(("GET /direct HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                        "Sec-WebSocket-Version: 13\r\nOrigin: %s\r\n\r\n"
                        % (hote.replace("%d", str(port)), cle, origine.replace("%d", str(port))))
                       .encode())
        entete = b""
        while b"\r\n\r\n" not in entete:
            entete += self.s.recv(1)
        assert entete.startswith(b"HTTP/1.1 101"), entete

    def envoyer(self, objet):
        donnees = json.dumps(objet).encode()
        masque = os.urandom(4)
        n = len(donnees)
        tete = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n))
        self.s.sendall(tete + masque + bytes(b ^ masque[i % 4] for i, b in enumerate(donnees)))

    def trame(self):
        """(opcode, payload), or (None, b"") once the connection is closed."""
        tete = recevoir(self.s, 2)
        if tete is None:
            return None, b""
        n = tete[1] & 0x7F
        if n == 126:
            n = struct.unpack(">H", recevoir(self.s, 2))[0]
        elif n == 127:
            n = struct.unpack(">Q", recevoir(self.s, 8))[0]
        return tete[0] & 0x0F, recevoir(self.s, n)

    def reponse(self, ident):
        while True:
            code, donnees = self.trame()
            assert code == 1, "closed: %r" % donnees
            objet = json.loads(donnees)
            if objet.get("id") == ident:
                return objet

    def fermer(self):
        self.s.close()
