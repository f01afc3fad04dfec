#!/usr/bin/python3
"""The gateway's LAN faces against real clients from Debian, on an emulated
board: raw SCPI sockets through pyvisa-py and lxi-tools, the LXI
identification through curl, the web page in headless Chromium (Selenium)
and its WebSocket through a bare client of our own.

Usage: lan.py GATEWAY SIMULATOR. Exits 77 when a client is missing."""

import base64
import os
import re
import struct
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxi11brut as brut  # noqa: E402

PASSERELLE, SIMULATEUR = sys.argv[1], sys.argv[2]
IGNORE = 77

pyvisa = brut.exiger_pyvisa()

IDN = "TESTCARTE,INSTRUMENT EMULE,0,1.0"
SCRIPT = "<script>window.pris=1</script>"

try:
    from selenium import webdriver
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
    NAVIGATEUR = shutil.which("chromedriver") and shutil.which("chromium")
except ImportError:
    NAVIGATEUR = None


class Banc:
    """An emulated board with instruments 5 and 7, and a gateway on it
    serving raw sockets for 5, 7 and the empty address 30."""

    def __init__(self, *options, sim=()):
        self.dossier = tempfile.mkdtemp()
        self.sim = subprocess.Popen(
            [SIMULATEUR, "--err4-ms", "50", "--instrument", "5=+1.0", "--instrument", "7=+2.5",
             "--instrument", "9=" + SCRIPT] + list(sim), stdout=subprocess.PIPE, text=True)
        peripherique = self.sim.stdout.readline().strip()
        commande = [PASSERELLE, "--port", peripherique, "--sans-portmap",
                    "--socket", "0=5", "--socket", "0=7", "--socket", "0=30"] + list(options)
        self.passerelle = subprocess.Popen(commande, stdout=subprocess.PIPE, text=True)
        self.prises = {}
        self.sortie = []
        self.web = self.jeton = None
        while True:
            ligne = self.passerelle.stdout.readline()
            assert ligne, "the gateway did not start"
            self.sortie.append(ligne)
            trouve = re.match(r"socket (\d+) instrument (\d+)", ligne)
            if trouve:
                self.prises[int(trouve.group(2))] = int(trouve.group(1))
            trouve = re.match(r"web http://[^:]+:(\d+)/", ligne)
            if trouve:
                self.web = int(trouve.group(1))
            trouve = re.match(r"web jeton (\w+)", ligne)
            if trouve:
                self.jeton = trouve.group(1)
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


def http(port, chemin, hote=None, entetes=None):
    """(status, body) of a GET through curl, with that Host header; the
    response's headers, lower-cased, into the dict entetes when given."""
    commande = ["curl", "-s", "-D", "-", "-w", "\n%{http_code}", "http://127.0.0.1:%d%s" % (port, chemin)]
    if hote:
        commande += ["-H", "Host: " + hote]
    sortie = subprocess.run(commande, capture_output=True, timeout=30).stdout.decode()
    tete, _, sortie = sortie.partition("\r\n\r\n")
    if entetes is not None:
        for ligne in tete.split("\r\n")[1:]:
            nom, _, valeur = ligne.partition(":")
            entetes[nom.strip().lower()] = valeur.strip()
    corps, _, code = sortie.rpartition("\n")
    return int(code), corps


NS = "{http://www.lxistandard.org/InstrumentIdentification/1.0}"
SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "identification-lxi.xsd")


def conforme(test, corps):
    """Checks a document against the identification schema's shape with
    xmllint, when it is there."""
    if not shutil.which("xmllint"):
        return
    r = subprocess.run(["xmllint", "--noout", "--schema", SCHEMA, "-"], input=corps,
                       capture_output=True, text=True, timeout=30)
    test.assertEqual(r.returncode, 0, r.stderr)


def identification(test, port, chemin="/lxi/identification", hote=None):
    """The parsed document, after its type, its safety headers and its shape are checked."""
    entetes = {}
    code, corps = http(port, chemin, hote, entetes)
    test.assertEqual(code, 200, chemin)
    test.assertTrue(entetes["content-type"].startswith("text/xml"), entetes)
    test.assertEqual(entetes["x-content-type-options"], "nosniff")
    test.assertIn("default-src 'self'", entetes["content-security-policy"])
    conforme(test, corps)
    return ET.fromstring(corps)


def appareils(racine):
    liste = racine.find(NS + "ConnectedDevices")
    return [] if liste is None else [e.text for e in liste]


def attendre_appareils(test, port, nombre, hote=None):
    """The ConnectedDevices once the scan at start has found `nombre`
    instruments and each has answered *IDN? (one turn after its probe)."""
    fin = time.time() + 60
    while time.time() < fin:
        liste = appareils(identification(test, port, hote=hote))
        if len(liste) >= nombre and all(
                identification(test, port, urllib.parse.urlsplit(u).path + "/lxi/identification",
                               hote).find(NS + "Manufacturer").text for u in liste):
            return liste
        time.sleep(0.2)
    test.fail("the scan at start did not list %d instruments" % nombre)


WebSocket = brut.WebSocket


class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.banc = Banc("--web", "0", "--web-ecriture")

    @classmethod
    def tearDownClass(cls):
        cls.banc.arreter()

    def action(self, ws, ident, **demande):
        demande["id"] = ident
        ws.envoyer(demande)
        return ws.reponse(ident)

    def test_hote_etranger_et_autre_origine_refuses(self):
        for hote in ("evil.example", "evil.example:%d" % self.banc.web, "127.0.0.1.evil.example"):
            for chemin in ("/", "/lxi/identification", "/etat"):
                self.assertEqual(http(self.banc.web, chemin, hote)[0], 421, (hote, chemin))
        for hote in ("localhost:%d", "LocalHost", "[::1]:%d", "127.0.0.1"):
            self.assertEqual(http(self.banc.web, "/", hote.replace("%d", str(self.banc.web)))[0], 200, hote)
        # A page of another origin cannot open the WebSocket, nor a rebound name.
        for origine, hote in (("http://evil.example", "127.0.0.1:%d"),
                              ("http://evil.example:%d", "evil.example:%d")):
            ws = WebSocket(self.banc.web, origine, hote)
            code, donnees = ws.trame()
            self.assertEqual(code, 8)
            self.assertEqual(struct.unpack(">H", donnees[:2])[0], 1008)
            ws.fermer()

    def test_actions_jeton_et_verrou(self):
        ws = WebSocket(self.banc.web)
        r = self.action(ws, 1, action="interroger", adresse=7, texte="MEAS?", jeton="faux")
        self.assertFalse(r["ok"])
        self.assertIn("jeton", r["erreur"])
        r = self.action(ws, 2, action="interroger", adresse=7, texte="MEAS?", jeton=self.banc.jeton)
        self.assertEqual((r["ok"], r["texte"], r["octets"]), (True, "+2.5", 4))
        r = self.action(ws, 3, action="interroger", adresse=7, texte="A\u0000B?", jeton=self.banc.jeton)
        self.assertIn("NUL", r["erreur"])
        c = brut.Client(self.banc.coeur)
        _, lid, _ = c.creer_lien(b"gpib0,7", verrou=True)
        r = self.action(ws, 4, action="octet", adresse=7, jeton=self.banc.jeton)
        self.assertRegex(r["erreur"], r"verrouillé par le lien %d de 127\.0\.0\.1:\d+ \(gpib0,7\)" % lid)
        c.fermer()
        ws.fermer()

    def test_page_et_clients_vxi11_sans_reponse_croisee(self):
        erreurs = []

        def vxi11(nom, attendu):
            try:
                c = brut.Client(self.banc.coeur)
                _, lid, _ = c.creer_lien(nom)
                for _ in range(30):
                    self.assertEqual(c.question(lid, b"MEAS?"), (0, attendu))
                c.fermer()
            except Exception as e:  # noqa: BLE001
                erreurs.append(e)

        fils = [threading.Thread(target=vxi11, args=a)
                for a in ((b"gpib0,5", b"+1.0\n"), (b"gpib0,7", b"+2.5\n"))]
        for f in fils:
            f.start()
        ws = WebSocket(self.banc.web)
        for n in range(30):
            adresse, attendu = ((9, SCRIPT), (5, "+1.0"), (7, "+2.5"))[n % 3]
            r = self.action(ws, n, action="interroger", adresse=adresse, texte="MEAS?",
                            jeton=self.banc.jeton)
            self.assertEqual((r["ok"], r.get("texte")), (True, attendu))
        ws.fermer()
        for f in fils:
            f.join(60)
        self.assertEqual(erreurs, [])

    def test_identification(self):
        c = brut.Client(self.banc.coeur)
        _, lid, _ = c.creer_lien(b"inst0")
        _, idn = c.question(lid, b"*IDN?")
        c.fermer()
        ws = WebSocket(self.banc.web)
        self.assertTrue(self.action(ws, 1, action="scanner", jeton=self.banc.jeton)["ok"])
        ws.fermer()
        code, corps = http(self.banc.web, "/lxi/identification")
        self.assertEqual(code, 200)
        ns = "{http://www.lxistandard.org/InstrumentIdentification/1.0}"
        racine = ET.fromstring(corps)
        self.assertEqual(racine.tag, ns + "LXIDevice")
        # The schema's sequence: these are required, in this order; the
        # optional ManufacturerDescription may stand after FirmwareRevision,
        # and ConnectedDevices, once a scan found instruments, stands in the
        # base sequence before UserDescription, never after LXIVersion.
        requis = ["Manufacturer", "Model", "SerialNumber", "FirmwareRevision", "HomepageURL",
                  "ConnectedDevices", "UserDescription", "IdentificationURL", "Interface",
                  "LXIVersion"]
        enfants = [e.tag[len(ns):] for e in racine]
        self.assertEqual([e for e in enfants if e in requis], requis)
        for nom in requis:
            self.assertTrue(racine.find(ns + nom) is not None and
                            (nom in ("Interface", "ConnectedDevices") or racine.find(ns + nom).text), nom)
        champs = idn.decode().strip().split(",")
        self.assertEqual([racine.find(ns + n).text for n in requis[:4]], champs)
        interface = racine.find(ns + "Interface")
        self.assertEqual(interface.get("InterfaceType"), "LXI")
        self.assertEqual(interface.get("{http://www.w3.org/2001/XMLSchema-instance}type"),
                         "NetworkInformation")
        adresses = [e.text for e in interface.findall(ns + "InstrumentAddressString")]
        self.assertIn("TCPIP::127.0.0.1::inst0::INSTR", adresses)
        self.assertIn("TCPIP::127.0.0.1::%d::SOCKET" % self.banc.prises[7], adresses)
        for nom in ("Hostname", "IPAddress", "SubnetMask", "MACAddress", "Gateway",
                    "DHCPEnabled", "AutoIPEnabled"):
            self.assertTrue(interface.find(ns + nom).text, nom)
        self.assertEqual(racine.find(ns + "IdentificationURL").text,
                         "http://127.0.0.1:%d/lxi/identification" % self.banc.web)
        identification(self, self.banc.web)  # its type, headers and shape
        # Each connected device is a base URL whose /lxi/identification is
        # the instrument's own document.
        base = "http://127.0.0.1:%d/gpib/" % self.banc.web
        self.assertEqual(appareils(racine), [base + str(n) for n in (5, 7, 9)])
        for n in (5, 7):
            doc = identification(self, self.banc.web, "/gpib/%d/lxi/identification" % n)
            self.assertEqual([doc.find(ns + c).text for c in requis[:4]], IDN.split(","))
            self.assertEqual(doc.find(ns + "IdentificationURL").text, base + "%d/lxi/identification" % n)
            chaines = [e.text for e in doc.iter(ns + "InstrumentAddressString")]
            self.assertEqual(chaines, ["TCPIP::127.0.0.1::gpib0,%d::INSTR" % n,
                                       "TCPIP::127.0.0.1::%d::SOCKET" % self.banc.prises[n]])
        self.assertEqual(http(self.banc.web, "/gpib/12/lxi/identification")[0], 404)
        # The state the page reads carries the same safety headers.
        entetes = {}
        self.assertEqual(http(self.banc.web, "/etat", entetes=entetes)[0], 200)
        self.assertEqual(entetes["x-content-type-options"], "nosniff")
        self.assertIn("frame-ancestors 'none'", entetes["content-security-policy"])

    def test_hote_ipv6_et_numero_de_serie(self):
        hote = "[::1]:%d" % self.banc.web
        racine = identification(self, self.banc.web, hote=hote)
        for uri in appareils(racine) + [racine.find(NS + "IdentificationURL").text]:
            url = urllib.parse.urlsplit(uri)
            self.assertEqual((url.scheme, url.hostname, url.port), ("http", "::1", self.banc.web), uri)
        self.assertIn("TCPIP::[::1]::inst0::INSTR",
                      [e.text for e in racine.iter(NS + "InstrumentAddressString")])
        # A pseudo-terminal has no USB bridge: the serial number is unknown,
        # "0" as IEEE 488.2 says, never the device's path.
        self.assertEqual(racine.find(NS + "SerialNumber").text, "0")

    @unittest.skipUnless(NAVIGATEUR, "chromium, chromium-driver or python3-selenium is missing")
    def test_navigateur(self):
        nav = navigateur()
        attendre = WebDriverWait(nav, 30)
        try:
            nav.get("http://127.0.0.1:%d/#jeton=%s" % (self.banc.web, self.banc.jeton))
            attendre.until(lambda n: n.find_element(By.ID, "connexion").text == "Connectée.")
            # The token left the address bar at once.
            self.assertNotIn(self.banc.jeton, nav.current_url)
            # What an LXI welcome page shows.
            for champ, attendu in (("modele2", "passerelle GPIB"), ("fabricant", "testcarte"),
                                   ("serie", "0"), ("lxi", "1.5")):
                self.assertEqual(nav.find_element(By.ID, champ).text, attendu, champ)
            for champ in ("version", "description", "hote", "mac", "ip"):
                self.assertTrue(nav.find_element(By.ID, champ).text, champ)
            self.assertIn("TCPIP::127.0.0.1::inst0::INSTR", nav.find_element(By.ID, "visa").text)
            bouton = nav.find_element(By.ID, "b-scanner")
            bouton.click()
            attendre.until(lambda n: n.find_element(By.ID, "balayage").text == "balayage terminé")
            instruments = nav.find_element(By.ID, "instruments").text
            for n in (5, 7, 9):
                self.assertIn("Instrument %d" % n, instruments)
                self.assertIn("TCPIP::127.0.0.1::gpib0,%d::INSTR" % n, instruments)
            self.assertIn("TESTCARTE — INSTRUMENT EMULE", instruments)
            # The focus stays where the keyboard left it.
            self.assertEqual(nav.execute_script("return document.activeElement.id"), "b-scanner")
            self.assertEqual(nav.find_element(By.ID, "srq").get_attribute("aria-live"), "polite")

            def interroger(adresse, texte):
                avant = len(nav.find_elements(By.CSS_SELECTOR, "#historique > li"))
                champ = nav.find_element(By.ID, "c-adresse")
                champ.clear()
                champ.send_keys(str(adresse))
                champ = nav.find_element(By.ID, "c-texte")
                champ.clear()
                champ.send_keys(texte + "\n")  # Enter: the keyboard's way
                attendre.until(lambda n: len(n.find_elements(By.CSS_SELECTOR, "#historique > li")) > avant)
                return nav.find_element(By.CSS_SELECTOR, "#historique > li:first-child")

            self.assertEqual(interroger(7, "MEAS?").find_element(By.CSS_SELECTOR, "pre").text, "+2.5")
            attendre.until(lambda n: 'output(7,"MEAS?")' in n.find_element(By.ID, "trafic").text)
            # Traffic from another face shows too.
            i = pyvisa.ResourceManager("@py").open_resource(
                "TCPIP::127.0.0.1::%d::SOCKET" % self.banc.prises[5], read_termination="\n")
            i.write_termination = "\n"
            self.assertEqual(i.query("*IDN?"), IDN)
            i.close()
            attendre.until(lambda n: 'output(5,"*IDN?")' in n.find_element(By.ID, "trafic").text)
            # A reply holding markup is shown as its text.
            reponse = interroger(9, "MEAS?").find_element(By.CSS_SELECTOR, "pre")
            self.assertEqual(reponse.text, SCRIPT)
            # No script but the page's own: its code, the chart library and the series' charts.
            self.assertEqual(nav.execute_script(
                "return [...document.scripts].map((s) => new URL(s.src, location).pathname)"),
                ["/page.js", "/chart.js", "/releves.js"])
            self.assertIsNone(nav.execute_script("return window.pris"))
            # Text outside the board's page, and an empty address: refused, nothing sent.
            refus = interroger(7, "VOLT 1\u20ac \u0100")
            self.assertIn("Windows-1252", refus.text)
            self.assertIn("rien n'est envoyé", refus.text)
            refus = interroger("", "*IDN?")
            self.assertIn("aucune adresse d'instrument", refus.text)
            self.assertNotIn("Envoyé.", refus.text)
            # The status byte as the window shows it, its bits named.
            avant = len(nav.find_elements(By.CSS_SELECTOR, "#historique > li"))
            nav.find_element(By.ID, "c-adresse").send_keys("7")
            nav.find_element(By.ID, "b-octet").click()
            attendre.until(lambda n: len(n.find_elements(By.CSS_SELECTOR, "#historique > li")) > avant)
            octet = nav.find_element(By.CSS_SELECTOR, "#historique > li:first-child")
            self.assertEqual(octet.find_element(By.CSS_SELECTOR, "pre").text, "01h     (00000001b)")
            self.assertIn("bit 0", octet.text)
            trafic = nav.find_element(By.ID, "trafic").text
            self.assertNotIn("output(0,", trafic)
            self.assertNotIn("VOLT 1", trafic)
            # Without the token nothing goes.
            nav.find_element(By.ID, "c-jeton").clear()
            refus = interroger(7, "MEAS?")
            self.assertIn("jeton absent ou faux", refus.text)
            self.assertIn("erreur", refus.get_attribute("class"))
            # At a phone's width every resource string stays on one line.
            nav.set_window_size(360, 740)
            lignes = nav.execute_script(
                "return [...document.querySelectorAll('ul.copiable li')].map(l => {"
                " const r = document.createRange(); r.selectNodeContents(l);"
                " return new Set([...r.getClientRects()].map(c => Math.round(c.top))).size; })")
            self.assertTrue(lignes)
            self.assertEqual(set(lignes), {1})
            # The icon the page names, and the one a browser asks for all the same.
            for chemin in ("/favicon.svg", "/favicon.ico"):
                entetes = {}
                self.assertEqual(http(self.banc.web, chemin, entetes=entetes)[0], 200, chemin)
                self.assertEqual(entetes.get("content-type"), "image/svg+xml", chemin)
        finally:
            nav.quit()


class PageBloc(unittest.TestCase):
    def test_bloc_a_telecharger(self):
        banc = Banc("--web", "0", "--web-ecriture", sim=("--bloc", "3000"))
        try:
            ws = WebSocket(banc.web)
            ws.envoyer({"id": 1, "action": "interroger", "adresse": 7, "texte": "CURV?",
                        "jeton": banc.jeton})
            r = ws.reponse(1)
            self.assertTrue(r["ok"], r)
            self.assertTrue(r["binaire"])
            self.assertEqual(len(base64.b64decode(r["bloc"])), 3000)
            self.assertRegex(r["texte"], r"^bloc de 3.000 octets$")
            self.assertEqual(r["octets"], 3000 + len("#43000"))
            ws.fermer()
        finally:
            banc.arreter()


class PageLongue(unittest.TestCase):
    def test_reponse_longue_repliee(self):
        banc = Banc("--web", "0", "--web-ecriture", sim=("--ascii", "3000"))
        try:
            ws = WebSocket(banc.web)
            ws.envoyer({"id": 1, "action": "interroger", "adresse": 7, "texte": "CURV?",
                        "jeton": banc.jeton})
            r = ws.reponse(1)
            self.assertTrue(r["replie"], r.keys())
            donnees = base64.b64decode(r["donnees"])
            self.assertEqual(len(donnees), r["octets"])
            self.assertGreater(r["octets"], 4096)
            self.assertEqual(r["texte"], donnees[:256].decode())
            ws.fermer()
        finally:
            banc.arreter()

    @unittest.skipUnless(NAVIGATEUR, "chromium, chromium-driver or python3-selenium is missing")
    def test_vingt_reponses_d_un_mio(self):
        banc = Banc("--web", "0", "--web-ecriture", sim=("--bloc", str(1 << 20)))
        nav = navigateur()
        try:
            attendre = WebDriverWait(nav, 60)
            nav.get("http://127.0.0.1:%d/#jeton=%s" % (banc.web, banc.jeton))
            attendre.until(lambda n: n.find_element(By.ID, "connexion").text == "Connectée.")
            c = brut.Client(banc.coeur)
            _, lid, _ = c.creer_lien(b"gpib0,7")
            for _ in range(20):
                self.assertEqual(c.ecrire(lid, b"CURV?"), 0)
                taille = 0
                while True:
                    etat, r = c.appeler(12, struct.pack(">iIIIii", lid, 4 << 20, 30000, 0, 0, 0))
                    erreur, raison, n = struct.unpack(">iiI", r[:12])
                    taille += n
                    if erreur or raison & 4:
                        break
                self.assertEqual(erreur, 0)
                self.assertGreater(taille, 1 << 20)
            c.fermer()
            # The live pane is bounded in bytes, and the page answers at once.
            attendre.until(lambda n: 'output(7,"CURV?")' in n.find_element(By.ID, "trafic").text)
            longueur = nav.execute_script("return document.getElementById('trafic').textContent.length")
            self.assertLessEqual(longueur, 70 * 1024)
            nav.find_element(By.ID, "b-srq").click()
            attendre.until(lambda n: n.find_element(By.ID, "srq").text != "inconnue")
            # Measured inside the page, for the record: an action's round trip.
            duree = nav.execute_async_script(
                "const fin = arguments[0]; const t = performance.now();"
                "demander('srq', {}).then(() => fin(performance.now() - t));")
            print("a page action after twenty 1 MiB replies: %.0f ms" % duree, file=sys.stderr)
            # A 1 MiB reply in the history: its size and a download, a few lines tall.
            champ = nav.find_element(By.ID, "c-adresse")
            champ.clear()
            champ.send_keys("7")
            champ = nav.find_element(By.ID, "c-texte")
            champ.clear()
            champ.send_keys("CURV?\n")
            attendre.until(lambda n: n.find_elements(By.CSS_SELECTOR, "#historique > li a[download]"))
            entree = nav.find_element(By.CSS_SELECTOR, "#historique > li:first-child")
            self.assertRegex(entree.text, r"bloc de 1.048.576 octets")
            self.assertLess(entree.size["height"], 300)
        finally:
            nav.quit()
            banc.arreter()


def navigateur():
    options = webdriver.ChromeOptions()
    for o in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", "--no-first-run",
              "--user-data-dir=" + tempfile.mkdtemp(), "--window-size=420,900"):
        options.add_argument(o)
    from selenium.webdriver.chrome.service import Service
    return webdriver.Chrome(options=options, service=Service(executable_path=shutil.which("chromedriver")))


class PageEnLectureSeule(unittest.TestCase):
    def test_lecture_seule(self):
        banc = Banc("--web", "0")
        try:
            self.assertIsNone(banc.jeton)
            ws = WebSocket(banc.web)
            ws.envoyer({"id": 1, "action": "envoyer", "adresse": 7, "texte": "X", "jeton": ""})
            r = ws.reponse(1)
            self.assertIn("lecture seule", r["erreur"])
            ws.envoyer({"id": 2, "action": "srq"})
            self.assertTrue(ws.reponse(2)["ok"])
            ws.fermer()
            # Found by the scan at start, nobody having pressed Scanner.
            liste = attendre_appareils(self, banc.web, 3)
            for uri in liste:
                chemin = urllib.parse.urlsplit(uri).path + "/lxi/identification"
                doc = identification(self, banc.web, chemin)
                self.assertEqual(doc.find(NS + "Manufacturer").text, "TESTCARTE")
                self.assertIn("gpib0,%s" % uri.rsplit("/", 1)[1],
                              doc.find(NS + "Interface/" + NS + "InstrumentAddressString").text)
        finally:
            banc.arreter()

    def test_sans_balayage(self):
        journal = os.path.join(tempfile.mkdtemp(), "journal")
        banc = Banc("--web", "0", "--sans-balayage", "--journal", journal)
        try:
            # Long enough for a scan of the emulated bus to have listed them.
            time.sleep(3)
            self.assertEqual(appareils(identification(self, banc.web)), [])
            with open(journal, encoding="utf-8", errors="replace") as f:
                self.assertNotIn('output(5,"")', f.read())
        finally:
            banc.arreter()


class Rebranchement(unittest.TestCase):
    def test_balayage_au_retour_de_la_carte(self):
        """Another board comes back on the same link: its instruments are
        listed without anyone scanning."""
        lien = os.path.join(tempfile.mkdtemp(), "carte-gpib")

        def brancher(*instruments):
            sim = subprocess.Popen([SIMULATEUR, "--err4-ms", "50", "--link", lien] +
                                   [a for i in instruments for a in ("--instrument", i)],
                                   stdout=subprocess.PIPE, text=True)
            sim.stdout.readline()
            return sim

        sim = brancher("5", "7")
        passerelle = subprocess.Popen([PASSERELLE, "--port", lien, "--sans-portmap", "--web", "0"],
                                      stdout=subprocess.PIPE, text=True)
        try:
            web = int(re.match(r"web http://[^:]+:(\d+)/", passerelle.stdout.readline()).group(1))
            base = "http://127.0.0.1:%d/gpib/" % web
            self.assertEqual(attendre_appareils(self, web, 2), [base + "5", base + "7"])
            sim.send_signal(signal.SIGTERM)
            sim.wait(timeout=10)
            sim = brancher("5", "12")
            fin = time.time() + 60
            while appareils(identification(self, web)) != [base + "5", base + "12"]:
                self.assertLess(time.time(), fin, "the board that came back was not scanned")
                time.sleep(0.2)
            doc = identification(self, web, "/gpib/12/lxi/identification")
            self.assertEqual(doc.find(NS + "Manufacturer").text, "TESTCARTE")
        finally:
            for p in (passerelle, sim):
                p.send_signal(signal.SIGTERM)
                p.wait(timeout=10)


class PageTexte(unittest.TestCase):
    """What the page sends and what it is shown: the board's code page, the
    address, the status byte, bytes 0x80 to 0x9F."""

    @classmethod
    def setUpClass(cls):
        cls.journal = os.path.join(tempfile.mkdtemp(), "journal")
        cls.banc = Banc("--web", "0", "--web-ecriture", "--journal", cls.journal,
                        sim=("--srq", "7", "--instrument", "11=A\u0085B\\C"))
        cls.ws = WebSocket(cls.banc.web)
        cls.suivant = 1

    @classmethod
    def tearDownClass(cls):
        cls.ws.fermer()
        cls.banc.arreter()

    def action(self, **demande):
        demande.setdefault("jeton", self.banc.jeton)
        demande["id"] = PageTexte.suivant
        PageTexte.suivant += 1
        self.ws.envoyer(demande)
        return self.ws.reponse(demande["id"])

    def envoye(self):
        """The journal's output( lines so far, once a marker has gone through."""
        self.action(action="srq")
        time.sleep(0.3)
        with open(self.journal, encoding="utf-8", errors="replace") as f:
            return [l for l in f if " envoi " in l and "output(" in l]

    def test_page_de_codes(self):
        r = self.action(action="envoyer", adresse=7, texte="VOLT 1\u20ac \u0100")
        self.assertFalse(r["ok"])
        self.assertRegex(r["erreur"], r"U\+0100 .* position 9 .*Windows-1252.* rien n'est envoyé$")
        r = self.action(action="envoyer", adresse=7, texte="VOLT 1\u20ac \u2019")
        self.assertTrue(r["ok"], r)
        lignes = "".join(self.envoye())
        # Sent as its Windows-1252 bytes, never as "?".
        self.assertIn('output(7,"VOLT 1\\x80 \\x92")', lignes)
        self.assertNotIn("VOLT 1?", lignes)
        self.assertNotIn("\\xC4\\x80", lignes)

    def test_adresse_absente_refusee(self):
        for champs in ({}, {"adresse": None}, {"adresse": ""}, {"adresse": 0}, {"adresse": 2.5}):
            r = self.action(action="interroger", texte="*IDN?", **champs)
            self.assertFalse(r["ok"], champs)
            self.assertTrue(r["erreur"].endswith("rien n'est envoyé"), r)
        self.assertFalse([l for l in self.envoye() if "output(0," in l])

    def test_octet_d_etat(self):
        r = self.action(action="octet", adresse=7)
        self.assertTrue(r["ok"], r)
        self.assertEqual(r["octet"]["texte"], "41h     (01000001b)")
        self.assertEqual(r["octet"]["bits"], ["bit 6 RQS/MSS", "bit 0"])
        self.assertEqual(r["octet"]["valeur"], 0x41)

    def test_octets_c1_echappes(self):
        r = self.action(action="interroger", adresse=11, texte="MEAS?")
        self.assertEqual((r["texte"], r["binaire"], r["octets"]), ("A\\x85B\\\\C", True, 5))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
