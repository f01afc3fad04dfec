#!/usr/bin/python3
"""The gateway's series against real clients from Debian, on an emulated
board, in a private network namespace (releves.sh): Prometheus scraping
/metrics every second while pyvisa-py queries over VXI-11, /releves and
/releves/NOM.csv, the refusals of bad series, and the page's charts in
headless Chromium.

Usage: releves.py GATEWAY SIMULATOR. Exits 77 when a client is missing."""

import csv
import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request
from datetime import datetime, timedelta, timezone

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxi11brut as brut  # noqa: E402

PASSERELLE, SIMULATEUR = sys.argv[1], sys.argv[2]
IGNORE = 77

pyvisa = brut.exiger_pyvisa(lxi=False)
PROMETHEUS = shutil.which("prometheus")

try:
    from selenium import webdriver
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
    NAVIGATEUR = shutil.which("chromedriver") and shutil.which("chromium")
except ImportError:
    NAVIGATEUR = None


def attendre(condition, delai=60, pas=0.2):
    """Waits for a state, never for a time: condition() until it holds."""
    fin = time.monotonic() + delai
    while True:
        valeur = condition()
        if valeur:
            return valeur
        if time.monotonic() > fin:
            raise AssertionError("state not reached in %d s" % delai)
        time.sleep(pas)


def lire(url, entetes=None):
    requete = urllib.request.Request(url, headers=entetes or {})
    with urllib.request.urlopen(requete, timeout=10) as r:
        return r.status, dict(r.headers), r.read().decode()


class Banc:
    """An emulated board with instruments 5 (+1.0), 7 (+2.5) and those
    given, a gateway on it with the series given and every face on."""

    def __init__(self, *releves, options=(), instruments=()):
        self.dossier = tempfile.mkdtemp()
        commande = [SIMULATEUR, "--err4-ms", "50", "--instrument", "5=+1.0", "--instrument",
                    "7=+2.5 VDC"]
        for i in instruments:
            commande += ["--instrument", i]
        self.sim = subprocess.Popen(commande, stdout=subprocess.PIPE, text=True)
        peripherique = self.sim.stdout.readline().strip()
        commande = [PASSERELLE, "--port", peripherique, "--portmap", "--web", "0", "--web-ecriture",
                    "--socket", "0=5", "--prologix-tcp", "0", "--hislip", "0",
                    "--sans-balayage", "--releves-dossier", self.dossier] + list(options)
        for r in releves:
            commande += ["--releve", r]
        self.passerelle = subprocess.Popen(commande, stdout=subprocess.PIPE, text=True)
        self.web = self.jeton = None
        while True:
            ligne = self.passerelle.stdout.readline()
            assert ligne, "the gateway did not start"
            trouve = re.match(r"web http://[^:]+:(\d+)/", ligne)
            if trouve:
                self.web = int(trouve.group(1))
            trouve = re.match(r"web jeton (\w+)", ligne)
            if trouve:
                self.jeton = trouve.group(1)
            if ligne.startswith("passerelle prête"):
                break
        self.url = "http://127.0.0.1:%d" % self.web

    def arreter(self):
        for p in (self.passerelle, self.sim):
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=20)
            p.stdout.close()
        assert self.passerelle.returncode == 0, "the gateway ended with %d" % self.passerelle.returncode


class Prometheus:
    """Debian's Prometheus scraping the gateway every second."""

    def __init__(self, cible):
        self.dossier = tempfile.mkdtemp()
        configuration = os.path.join(self.dossier, "prometheus.yml")
        with open(configuration, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "scrape_configs:\n  - job_name: testcarte\n    static_configs:\n"
                    "      - targets: ['%s']\n" % cible)
        self.port = 19090
        self.processus = subprocess.Popen(
            [PROMETHEUS, "--config.file=" + configuration,
             "--storage.tsdb.path=" + os.path.join(self.dossier, "donnees"),
             "--web.listen-address=127.0.0.1:%d" % self.port],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def requete(self, expression):
        try:
            _, _, corps = lire("http://127.0.0.1:%d/api/v1/query?query=%s"
                               % (self.port, urllib.parse.quote(expression)))
        except OSError:
            return []
        return json.loads(corps)["data"]["result"]

    def cible_saine(self):
        try:
            _, _, corps = lire("http://127.0.0.1:%d/api/v1/targets" % self.port)
        except OSError:
            return None
        cibles = json.loads(corps)["data"]["activeTargets"]
        return cibles and cibles[0]

    def arreter(self):
        self.processus.terminate()
        self.processus.wait(timeout=30)
        shutil.rmtree(self.dossier, ignore_errors=True)


class Interrogateur(threading.Thread):
    """A VXI-11 client (pyvisa-py) querying instrument 5 until told to stop;
    the longest reply time and any wrong reply."""

    def __init__(self):
        super().__init__(daemon=True)
        self.arret = threading.Event()
        self.durees = []
        self.fautes = []

    def run(self):
        rm = pyvisa.ResourceManager("@py")
        i = rm.open_resource("TCPIP::127.0.0.1::gpib0,5::INSTR")
        i.timeout = 10000
        try:
            while not self.arret.is_set():
                debut = time.monotonic()
                reponse = i.query("MEAS?").strip()
                self.durees.append(time.monotonic() - debut)
                if reponse != "+1.0":
                    self.fautes.append(reponse)
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.fautes.append(repr(e))
        finally:
            i.close()
            rm.close()


@unittest.skipUnless(PROMETHEUS, "prometheus is missing")
class Metriques(unittest.TestCase):
    def test_prometheus_et_vxi11(self):
        banc = Banc("tension=5:MEAS?@500ms", "courant=7:MEAS?@1s")
        try:
            self.verifier_prometheus(banc)
        finally:
            banc.arreter()

    def verifier_prometheus(self, banc):
        prometheus = Prometheus("127.0.0.1:%d" % banc.web)
        client = Interrogateur()
        client.start()
        try:
            def valeurs():
                r = prometheus.requete("testcarte_releve_valeur")
                return len(r) == 2 and {x["metric"]["serie"]: x for x in r}
            series = attendre(valeurs, delai=90, pas=1)
            self.assertEqual(float(series["tension"]["value"][1]), 1.0)
            self.assertEqual(float(series["courant"]["value"][1]), 2.5)
            self.assertEqual(series["tension"]["metric"]["adresse"], "5")
            self.assertIn("INSTRUMENT EMULE", series["courant"]["metric"]["instrument"])
            # Counters grow as the readings do; the health is there too.
            attendre(lambda: prometheus.requete("testcarte_releve_lectures_total{serie='tension'} > 5"),
                     delai=60, pas=1)
            self.assertEqual(prometheus.requete("testcarte_carte_presente")[0]["value"][1], "1")
            faces = {x["metric"]["face"] for x in prometheus.requete("testcarte_echanges_total")}
            self.assertTrue({"vxi11", "releve"} <= faces, faces)
            self.assertTrue(prometheus.requete("testcarte_bus_occupation_secondes_total > 0"))
            self.assertEqual(prometheus.cible_saine()["health"], "up")
        finally:
            client.arret.set()
            client.join(timeout=30)
            prometheus.arreter()
        self.assertFalse(client.fautes)
        self.assertGreater(len(client.durees), 5)
        self.assertLess(max(client.durees), 1.0)
        # What the ring holds, and the file the directory got.
        _, entetes, texte = lire(banc.url + "/releves/tension.csv")
        self.assertTrue(entetes["Content-Type"].startswith("text/csv"))
        lignes = list(csv.reader(io.StringIO(texte)))
        self.assertEqual(lignes[0], ["horodatage", "adresse", "question", "valeur", "reponse",
                                     "duree_ms", "erreur"])
        self.assertGreater(len(lignes), 10)
        self.assertTrue(all(l[1] == "5" and l[3] == "1" and l[6] == "" for l in lignes[1:]))
        with open(os.path.join(banc.dossier, "courant.csv"), newline="") as f:
            fichier = list(csv.reader(f))
        self.assertTrue(all(l[3] == "2.5" and l[4] == "+2.5 VDC" for l in fichier[1:]))
        # From a time on: only what came after it.
        milieu = lignes[len(lignes) // 2][0]
        _, _, suite = lire(banc.url + "/releves/tension.csv?depuis=" + urllib.parse.quote(milieu))
        self.assertTrue(all(l[0] >= milieu for l in list(csv.reader(io.StringIO(suite)))[1:]))

    def test_formats_et_etat(self):
        banc = Banc("tension=5:MEAS?@200ms", "muet=12:MEAS?@200ms")
        try:
            _, _, corps = lire(banc.url + "/releves")
            noms = [s["nom"] for s in json.loads(corps)["releves"]]
            self.assertEqual(noms, ["tension", "muet"])
            attendre(lambda: json.loads(lire(banc.url + "/releves")[2])["releves"][1]["echecs"] >= 2)
            etat = json.loads(lire(banc.url + "/releves")[2])["releves"]
            self.assertEqual(etat[0]["derniere"]["valeur"], 1)
            # A silent instrument: rows with their error, the series goes on.
            self.assertTrue(etat[1]["derniere"]["erreur"])
            self.assertTrue(etat[1]["active"])
            _, entetes, om = lire(banc.url + "/metrics")
            self.assertEqual(entetes["Content-Type"],
                             "application/openmetrics-text; version=1.0.0; charset=utf-8")
            self.assertTrue(om.endswith("# EOF\n"))
            self.assertRegex(om, r'testcarte_releve_echecs_total\{serie="muet",adresse="12"')
            _, entetes, simple = lire(banc.url + "/metrics", {"Accept": "text/plain;version=0.0.4"})
            self.assertTrue(entetes["Content-Type"].startswith("text/plain; version=0.0.4"))
            self.assertNotIn("# EOF", simple)
            self.assertIn("# TYPE testcarte_releve_lectures_total counter", simple)
            # The same Host check as the page.
            with self.assertRaises(urllib.error.HTTPError) as refus:
                lire(banc.url + "/metrics", {"Host": "ailleurs.example"})
            self.assertEqual(refus.exception.code, 421)
        finally:
            banc.arreter()

    def test_textes_gardes(self):
        """What the instrument said is in the ring's rows and the live points:
        a reply that is not a number as its text, a failure with its error,
        a long reply as its first bytes and its length (whole in the file)."""
        longue = "L" * 37 + "Z" * 63
        banc = Banc("texte=8:MEAS?@200ms", "longue=9:MEAS?@200ms", "muet=12:MEAS?@200ms",
                    instruments=("8=OVLD", "9=" + longue))
        ws = brut.WebSocket(banc.web)
        try:
            direct = {}
            while len(direct) < 3:
                code, donnees = ws.trame()
                self.assertEqual(code, 1)
                point = json.loads(donnees).get("releve")
                if point:
                    direct[point["nom"]] = point
            attendre(lambda: all(s["lectures"] >= 3 for s in
                                 json.loads(lire(banc.url + "/releves")[2])["releves"]))
            gardee = "L" * 37 + "… (100 octets)"
            for nom, reponse in (("texte", "OVLD"), ("longue", gardee), ("muet", None)):
                with self.subTest(nom):
                    lignes = list(csv.reader(io.StringIO(lire(banc.url + "/releves/%s.csv" % nom)[2])))
                    with open(os.path.join(banc.dossier, nom + ".csv"), newline="") as f:
                        fichier = {l[0]: l for l in csv.reader(f)}
                    self.assertGreaterEqual(len(lignes), 4)
                    for l in lignes[1:]:
                        self.assertEqual(l[3], "")  # never 0
                        if reponse is None:
                            self.assertNotEqual(l[6], "")
                            self.assertEqual(l[4], "")
                        else:
                            self.assertEqual(l[4], reponse)
                            self.assertEqual(l[6], "")
                        # The file's row, the duration aside; the long reply whole there.
                        du_fichier = fichier[l[0]]
                        if nom == "longue":
                            self.assertEqual(du_fichier[4], longue)
                            du_fichier[4] = gardee
                        self.assertEqual(l[:5] + l[6:], du_fichier[:5] + du_fichier[6:])
                    # The live point says what its row says.
                    t = int(direct[nom]["t"])
                    quand = (datetime.fromtimestamp(t // 1000, timezone.utc)
                             + timedelta(milliseconds=t % 1000))
                    ligne = {l[0]: l for l in lignes}[
                        quand.isoformat(timespec="milliseconds").replace("+00:00", "Z")]
                    self.assertNotIn("v", direct[nom])
                    self.assertEqual(direct[nom].get("reponse"), ligne[4] or None)
                    self.assertEqual(direct[nom].get("erreur"), ligne[6] or None)
        finally:
            ws.fermer()
            banc.arreter()


class Refus(unittest.TestCase):
    CAS = [
        ("periode courte", ["--releve", "a=5:MEAS?@10ms"], "trop courte"),
        ("periode illisible", ["--releve", "a=5:MEAS?@vite"], "illisible"),
        ("adresse", ["--releve", "a=31:MEAS?@1s"], "de 0 à 30"),
        ("adresse de la carte", ["--releve", "a=0:MEAS?@1s"], "celle de la carte"),
        ("texte", ["--releve", "a=5:MESURE\u20ac\u0101?@1s"], "rien|page|caract"),
        ("nom", ["--releve", "é=5:MEAS?@1s"], "lettres"),
        ("nom pris", ["--releve", "a=5:MEAS?@1s", "--releve", "a=7:MEAS?@1s"], "déjà pris"),
        ("dossier", ["--releve", "a=5:MEAS?@1s", "--releves-dossier", "/proc/nulle-part"], "dossier"),
    ]

    def test_refus(self):
        for nom, options, motif in self.CAS:
            with self.subTest(nom):
                sim = subprocess.Popen([SIMULATEUR, "--instrument", "5"], stdout=subprocess.PIPE,
                                       text=True)
                peripherique = sim.stdout.readline().strip()
                try:
                    r = subprocess.run([PASSERELLE, "--port", peripherique, "--sans-portmap"]
                                       + options, capture_output=True, text=True, timeout=30)
                finally:
                    sim.terminate()
                    sim.wait(timeout=10)
                    sim.stdout.close()
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertRegex(r.stderr, motif)
                self.assertNotIn("passerelle prête", r.stdout)


@unittest.skipUnless(NAVIGATEUR, "chromium, chromedriver or selenium is missing")
class Page(unittest.TestCase):
    def test_graphiques(self):
        banc = Banc("tension=5:MEAS?@500ms", "courant=7:MEAS?@1s")
        telechargements = tempfile.mkdtemp()
        nav = navigateur(telechargements)
        try:
            nav.get(banc.url + "/#jeton=" + banc.jeton)
            attendre_nav = WebDriverWait(nav, 60)
            attendre_nav.until(lambda n: len(n.find_elements(By.CSS_SELECTOR, "section.releve canvas")) == 2)
            section = nav.find_element(By.ID, "releve-tension")
            attendre_nav.until(lambda n: int(section.get_attribute("data-points") or 0) > 0)
            avant = int(section.get_attribute("data-points"))
            # A new point without reloading: two periods and the redraw.
            WebDriverWait(nav, 5).until(lambda n: int(section.get_attribute("data-points")) > avant)
            stat = lambda cle: section.find_element(By.CSS_SELECTOR, "dd[data-stat=%s]" % cle).text
            self.assertEqual(stat("moyenne"), "1")
            self.assertEqual(stat("min"), "1")
            self.assertNotEqual(stat("nombre"), "—")
            # The chart was drawn by Chart.js, served by the gateway.
            self.assertTrue(nav.execute_script(
                "return typeof Chart !== 'undefined' && Chart.getChart("
                "document.querySelector('#releve-tension canvas')) !== undefined"))
            # Stop and start from the page, with the token.
            section.find_element(By.XPATH, ".//button[text()='Arrêter']").click()
            attendre_nav.until(lambda n: "arrêté" in section.find_element(By.CLASS_NAME, "reglages-releve").text)
            section.find_element(By.XPATH, ".//button[text()='Démarrer']").click()
            attendre_nav.until(lambda n: "arrêté" not in section.find_element(By.CLASS_NAME, "reglages-releve").text)
            champ = section.find_element(By.CSS_SELECTOR, ".commandes-releve input")
            champ.clear()
            champ.send_keys("300ms")
            section.find_element(By.XPATH, ".//button[text()='Changer la période']").click()
            attendre_nav.until(lambda n: "toutes les 300 ms" in section.find_element(By.CLASS_NAME, "reglages-releve").text)
            champ.clear()
            champ.send_keys("10ms")
            section.find_element(By.XPATH, ".//button[text()='Changer la période']").click()
            attendre_nav.until(lambda n: "trop courte" in section.find_element(By.CLASS_NAME, "etat-releve").text)
            self.assertEqual(json.loads(lire(banc.url + "/releves")[2])["releves"][0]["periode_ms"], 300)
            # The CSV download: comma-separated, its header first.
            section.find_element(By.LINK_TEXT, "Télécharger en CSV").click()
            chemin = os.path.join(telechargements, "tension.csv")
            attendre(lambda: os.path.exists(chemin) and os.path.getsize(chemin) > 0, delai=30)
            with open(chemin, newline="") as f:
                lignes = list(csv.reader(f))
            self.assertEqual(lignes[0][:4], ["horodatage", "adresse", "question", "valeur"])
            self.assertTrue(all(len(l) == 7 for l in lignes))
            self.assertGreater(len(lignes), 2)
        finally:
            nav.quit()
            banc.arreter()

    def test_jour_de_points(self):
        """86 400 points drawn within a second, measured inside the page; the
        arrays stay bounded as points keep coming (reported, not asserted on
        time: the machine may be busy)."""
        banc = Banc("tension=5:MEAS?@1s")
        nav = navigateur(tempfile.mkdtemp())
        try:
            nav.get(banc.url + "/")
            WebDriverWait(nav, 60).until(lambda n: n.execute_script(
                "const r = releves.get('tension'); return r && r.charge;"))
            duree = nav.execute_script(
                "const r = releves.get('tension'); const t0 = Date.now() - 86400000;"
                "r.points.length = 0;"
                "for (let i = 0; i < 86400; ++i) ajouterPoint(r, t0 + i * 1000, Math.sin(i / 600));"
                "const d = performance.now(); dessiner(r); return performance.now() - d;")
            print("86 400 points drawn in %.0f ms" % duree, file=sys.stderr)
            # The chart is given a few points a pixel column, never the day,
            # and keeps each column's extremes and gaps: a lone spike, a
            # lone dip and a reading without a value all show.
            dessine = nav.execute_script(
                "const r = releves.get('tension'); const t0 = Date.now() - 86400000;"
                "viderReleve(r);"
                "for (let i = 0; i < 86400; ++i)"
                "  ajouterPoint(r, t0 + i * 1000, i === 40000 ? 50 : i === 60000 ? -50 :"
                "               i === 70000 ? undefined : Math.sin(i / 600));"
                "dessiner(r); const y = r.donnees.filter((p) => p.y !== null).map((p) => p.y);"
                "return [r.donnees.length, r.chart.chartArea.right - r.chart.chartArea.left,"
                "        Math.max(...y), Math.min(...y), r.donnees.length - y.length];")
            points, largeur, haut, bas, trous = dessine
            self.assertLessEqual(points, 5 * largeur + 2)
            self.assertEqual((haut, bas, trous), (50, -50, 1))
            taille = nav.execute_script(
                "const r = releves.get('tension'); const t = Date.now();"
                "for (let i = 0; i < 200000; ++i) ajouterPoint(r, t + i, 1);"
                "dessiner(r); return r.points.length;")
            self.assertLessEqual(taille, 90000)
        finally:
            nav.quit()
            banc.arreter()


def navigateur(telechargements):
    options = webdriver.ChromeOptions()
    for o in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", "--no-first-run",
              "--user-data-dir=" + tempfile.mkdtemp(), "--window-size=1000,1200"):
        options.add_argument(o)
    options.add_experimental_option("prefs", {"download.default_directory": telechargements,
                                              "download.prompt_for_download": False})
    from selenium.webdriver.chrome.service import Service
    nav = webdriver.Chrome(options=options,
                           service=Service(executable_path=shutil.which("chromedriver")))
    nav.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow",
                                                     "downloadPath": telechargements})
    return nav


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
