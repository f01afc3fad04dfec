#!/usr/bin/env python3
"""The gateway's LAN faces, in one run against an emulated board.

bench/lan.py BUILD_DIR prints lines "name | value | unit | target", as
testcarte-bench does:

- a page query, from the Enter key in headless Chromium to the reply shown
  in the history, against a VXI-11 query and a raw-socket query on the same
  emulator (goal: the page within 20 ms of VXI-11);
- the gateway's RSS with the page open and traffic flowing on the bus, and
  its peak (goal: within 10 MiB of the gateway at rest).
Skips with a line when Chromium, chromium-driver or Selenium is missing.
"""

import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "passerelle"))
import vxi11brut as brut  # noqa: E402

COUNT = 50


def line(name, value, unit, reference):
    print(f"{name:<44} | {value:10.2f} | {unit:<4} | {reference}", flush=True)


def rss_kib(pid, champ="VmRSS"):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(champ + r":\s+(\d+)", f.read()).group(1))


def main():
    build = sys.argv[1]
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait
    except ImportError:
        print("lan: python3-selenium is missing, skipped")
        return
    if not (shutil.which("chromium") and shutil.which("chromedriver")):
        print("lan: chromium or chromium-driver is missing, skipped")
        return
    sim = subprocess.Popen([os.path.join(build, "testcarte-sim"), "--instrument", "7=+2.5"],
                           stdout=subprocess.PIPE, text=True)
    device = sim.stdout.readline().strip()
    gateway = subprocess.Popen([os.path.join(build, "testcarte-passerelle"), "--port", device,
                                "--sans-portmap", "--socket", "0=7", "--web", "0", "--web-ecriture",
                                "--sans-balayage"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    sortie = ""
    while "passerelle prête" not in sortie:
        sortie += gateway.stdout.readline()
    core = int(re.search(r"vxi11 (\d+)", sortie).group(1))
    web = int(re.search(r"web http://[^:]+:(\d+)/", sortie).group(1))
    token = re.search(r"web jeton (\w+)", sortie).group(1)
    raw = int(re.search(r"socket (\d+) instrument 7", sortie).group(1))
    at_rest = rss_kib(gateway.pid)

    client = brut.Client(core)
    _, lid, _ = client.creer_lien(b"gpib0,7")
    times = []
    for _ in range(COUNT):
        t = time.perf_counter()
        assert client.question(lid, b"MEAS?") == (0, b"+2.5\n")
        times.append(time.perf_counter() - t)
    vxi11 = statistics.median(times) * 1000
    client.fermer()

    s = socket.create_connection(("127.0.0.1", raw))
    f = s.makefile("rb")
    times = []
    for _ in range(COUNT):
        t = time.perf_counter()
        s.sendall(b"MEAS?\n")
        assert f.readline() == b"+2.5\n"
        times.append(time.perf_counter() - t)
    raw_ms = statistics.median(times) * 1000

    options = webdriver.ChromeOptions()
    for o in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", "--no-first-run",
              "--user-data-dir=" + tempfile.mkdtemp()):
        options.add_argument(o)
    nav = webdriver.Chrome(options=options, service=Service(shutil.which("chromedriver")))
    try:
        nav.get("http://127.0.0.1:%d/#jeton=%s" % (web, token))
        WebDriverWait(nav, 30).until(lambda n: n.find_element(By.ID, "connexion").text == "Connectée.")
        nav.find_element(By.ID, "c-adresse").clear()
        nav.find_element(By.ID, "c-adresse").send_keys("7")
        champ = nav.find_element(By.ID, "c-texte")
        champ.clear()
        champ.send_keys("MEAS?")
        # Timed in the page: from the key to the history's new entry.
        script = """
            const fin = arguments[arguments.length - 1];
            const h = document.getElementById('historique');
            const avant = h.children.length;
            const t = performance.now();
            new MutationObserver((m, o) => {
                if (h.children.length > avant) { o.disconnect(); fin(performance.now() - t); }
            }).observe(h, {childList: true});
            document.getElementById('f-action').requestSubmit();
        """
        nav.set_script_timeout(30)
        times = [nav.execute_async_script(script) for _ in range(COUNT)]
        page = statistics.median(times)
        assert "+2.5" in nav.find_element(By.CSS_SELECTOR, "#historique > li:first-child").text

        # Traffic flowing while the page is open.
        arret = threading.Event()

        def trafic():
            while not arret.is_set():
                s.sendall(b"MEAS?\n")
                f.readline()

        fil = threading.Thread(target=trafic)
        fil.start()
        time.sleep(5)
        flowing = rss_kib(gateway.pid)
        arret.set()
        fil.join()
        peak = rss_kib(gateway.pid, "VmHWM")
    finally:
        nav.quit()
        s.close()
        for p in (gateway, sim):
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=10)

    line("lan: VXI-11 query (median)", vxi11, "ms", "reference")
    line("lan: raw socket query (median)", raw_ms, "ms", "reference")
    line("lan: page query, key to reply shown (median)", page, "ms", "<= VXI-11 + 20 ms")
    line("lan: RSS at rest", at_rest / 1024, "MiB", "reference")
    line("lan: RSS, page open, traffic flowing", flowing / 1024, "MiB", "<= at rest + 10 MiB")
    line("lan: peak RSS (VmHWM)", peak / 1024, "MiB", "<= at rest + 10 MiB")


if __name__ == "__main__":
    main()
