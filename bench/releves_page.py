#!/usr/bin/env python3
"""The page's chart of a series, in headless Chromium against the gateway.

bench/releves_page.py BUILD_DIR prints lines "name | value | unit | target",
as the other benches do. The gateway runs one series on an emulated board;
the page is its own (served by the gateway, Debian's Chart.js), 1000 px wide.
Timed inside the page, with its own functions:

- a day of 1 s readings (86 400 points, the shape of /releves/NOM.json):
  parsed, stored and drawn, from the text to the drawn canvas (goal < 1 s);
- then a new point at a time on that day, each stored and redrawn: the
  redraw's median and p99 (goal: within one frame at 60 Hz, 16.7 ms), and
  the page's long tasks (over 50 ms) while a point arrives every 100 ms for
  10 s at the page's own pace;
- the page's JavaScript heap after a collection, with the day drawn, then
  after two and four more days of points fed through (goal: flat).
Skips with a line when Chromium, chromium-driver or Selenium is missing.
"""

import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile

DAY = 86400

# The day's text, as the gateway sends it: times in ms and values.
JOUR = """
const r = releves.get('jour');
const t0 = Date.now() - 86400000;
const t = [], v = [];
for (let i = 0; i < 86400; ++i) {
  t.push(t0 + i * 1000);
  v.push(i % 3600 === 7 ? null : 1.25 + Math.sin(i / 600) + 0.01 * Math.random());
}
window.texteJour = JSON.stringify({t: t, v: v});
window.dernierT = t0 + 86399 * 1000;
"""

DESSIN_JOUR = """
const r = releves.get('jour');
const debut = performance.now();
const points = JSON.parse(window.texteJour);
viderReleve(r);
chargerPoints(r, points);
dessiner(r);
return [performance.now() - debut, r.points.length];
"""

UN_POINT = """
const r = releves.get('jour');
const durees = [];
for (let i = 0; i < arguments[0]; ++i) {
  window.dernierT += 1000;
  const debut = performance.now();
  recevoirReleve({nom: 'jour', t: window.dernierT, v: 1.25 + Math.sin(i / 60)});
  dessiner(r);
  durees.push(performance.now() - debut);
}
return durees;
"""

# Points at 10 a second for 10 s, redrawn at the page's own pace, the long
# tasks counted.
EN_DIRECT = """
const fin = arguments[arguments.length - 1];
const longues = [];
const o = new PerformanceObserver((l) => { for (const e of l.getEntries()) longues.push(e.duration); });
o.observe({type: 'longtask'});
let n = 0;
const minuterie = setInterval(() => {
  window.dernierT += 1000;
  recevoirReleve({nom: 'jour', t: window.dernierT, v: 1.25 + Math.sin(n / 60)});
  if (++n === 100) {
    clearInterval(minuterie);
    setTimeout(() => { o.disconnect(); fin(longues); }, 500);
  }
}, 100);
"""

PLUS_DE_JOURS = """
const r = releves.get('jour');
for (let h = 0; h < 48; ++h) {
  for (let i = 0; i < 3600; ++i) {
    window.dernierT += 1000;
    recevoirReleve({nom: 'jour', t: window.dernierT, v: Math.sin(i / 60)});
  }
  dessiner(r);
}
return r.points.length;
"""


def line(name, value, unit, reference):
    print(f"{name:<44} | {value:10.2f} | {unit:<4} | {reference}", flush=True)


def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    for o in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", "--no-first-run",
              "--user-data-dir=" + tempfile.mkdtemp(), "--window-size=1000,1200"):
        options.add_argument(o)
    return webdriver.Chrome(options=options, service=Service(shutil.which("chromedriver")))


def heap_mib(nav):
    nav.execute_cdp_cmd("HeapProfiler.collectGarbage", {})
    return nav.execute_cdp_cmd("Runtime.getHeapUsage", {})["usedSize"] / 1048576


def measure(nav):
    from selenium.webdriver.support.ui import WebDriverWait
    WebDriverWait(nav, 60).until(lambda n: n.execute_script(
        "const r = typeof releves !== 'undefined' && releves.get('jour'); return r && r.charge;"))
    nav.execute_script(JOUR)
    # Twice: the first warms the page's code up, as a page open for a while has.
    draws = []
    for _ in range(3):
        duree, count = nav.execute_script(DESSIN_JOUR)
        draws.append(duree)
    line("page: a day of 1 s readings drawn, first", draws[0], "ms",
         "%d points: parsed, stored, drawn; goal < 1000" % count)
    line("page: a day of 1 s readings drawn, again", min(draws[1:]), "ms", "goal < 1000")
    heap_day = heap_mib(nav)
    times = sorted(nav.execute_script(UN_POINT, 300))
    line("page: one more point, redraw median", statistics.median(times), "ms",
         "on %d points" % count)
    line("page: one more point, redraw p99", times[int(len(times) * 0.99)], "ms",
         "goal < 16.7 (a frame at 60 Hz)")
    nav.set_script_timeout(60)
    longues = nav.execute_async_script(EN_DIRECT)
    line("page: long tasks, 100 points in 10 s", len(longues), "",
         "over 50 ms; longest %.0f ms; goal 0" % max(longues, default=0))
    nav.execute_script(PLUS_DE_JOURS)
    heap_two = heap_mib(nav)
    count = nav.execute_script(PLUS_DE_JOURS)
    heap_four = heap_mib(nav)
    line("page: JS heap, the day drawn", heap_day, "MiB", "after a collection")
    line("page: JS heap, two more days fed", heap_two, "MiB", "%+.2f MiB" % (heap_two - heap_day))
    line("page: JS heap, four more days fed", heap_four, "MiB",
         "%d points kept; %+.2f MiB over the last two days, goal flat"
         % (count, heap_four - heap_two))


def main():
    build = sys.argv[1]
    try:
        import selenium  # noqa: F401
    except ImportError:
        print("releves_page: python3-selenium is missing, skipped")
        return
    if not (shutil.which("chromium") and shutil.which("chromedriver")):
        print("releves_page: chromium or chromium-driver is missing, skipped")
        return
    sim = subprocess.Popen([os.path.join(build, "testcarte-sim"), "--instrument", "5=+1.25"],
                           stdout=subprocess.PIPE, text=True)
    device = sim.stdout.readline().strip()
    gateway = subprocess.Popen([os.path.join(build, "testcarte-passerelle"), "--port", device,
                                "--sans-portmap", "--web", "0", "--sans-balayage",
                                "--releve", "jour=5:MEAS?@1s"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    output = ""
    while "passerelle prête" not in output:
        text = gateway.stdout.readline()
        if not text:
            raise RuntimeError("the gateway did not start")
        output += text
    web = int(re.search(r"web http://[^:]+:(\d+)/", output).group(1))
    nav = browser()
    try:
        nav.get("http://127.0.0.1:%d/" % web)
        measure(nav)
    finally:
        nav.quit()
        for p in (gateway, sim):
            p.send_signal(signal.SIGTERM)
            p.wait()
            p.stdout.close()


if __name__ == "__main__":
    main()
