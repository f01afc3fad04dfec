#!/usr/bin/env python3
"""The gateway's series against the same gateway without them, in one run.

bench/releves.py BUILD_DIR [SECONDS] prints lines "name | value | unit |
target", as the other benches do. Against emulated boards at the line's pace
(an FTDI bridge at 1 ms latency, as bench/passerelle.py's "line pace"):

- schedule: a series at 10 readings a second while three pyvisa-py VXI-11
  clients query the same board; the spread of each reading's start around
  its slot (from the series' own CSV: slot k is due k periods after the
  first), p50 and p99, beside one bus turn (a client's query time);
- the clients' query time with the series against without it, same board,
  same counts (goal <= 1.10);
- the gateway's RSS with four series at 20 readings a second, at start and
  after SECONDS (goal: within 10 MB);
- one scrape of /metrics with 20 series, the median and p99 of 200 scrapes
  over one kept-alive connection (goal < 5 ms).
"""

import csv
import http.client
import io
import os
import re
import socket
import statistics
import subprocess
import sys
import time
from datetime import datetime

PEER_PYTHON = "/usr/bin/python3"
LINE_PACE = ("--pont", "ftdi:1")
COUNT = 400

LOOP = r"""
import sys, time, pyvisa
i = pyvisa.ResourceManager('@py').open_resource('TCPIP::127.0.0.1::gpib0,%s::INSTR' % sys.argv[1])
i.timeout = 20000
n = int(sys.argv[2])
pause = float(sys.argv[4])
i.query('*IDN?')
time.sleep(max(0.0, float(sys.argv[3]) - time.time()))
total = 0.0
for _ in range(n):
    start = time.perf_counter()
    assert i.query('*IDN?').startswith('TESTCARTE,')
    total += time.perf_counter() - start
    time.sleep(pause)
print(total)
"""


def line(name, value, unit, reference):
    print(f"{name:<44} | {value:10.2f} | {unit:<4} | {reference}", flush=True)


def port_mapper():
    try:
        socket.create_connection(("127.0.0.1", 111), timeout=1).close()
        return True
    except OSError:
        return False


class Gateway:
    def __init__(self, build, series, pace=True):
        self.sim = subprocess.Popen(
            [os.path.join(build, "testcarte-sim")]
            + [a for n in (5, 7, 8, 9) for a in ("--instrument", "%d=+1.25" % n)]
            + (list(LINE_PACE) if pace else []), stdout=subprocess.PIPE, text=True)
        device = self.sim.stdout.readline().strip()
        command = [os.path.join(build, "testcarte-passerelle"), "--port", device, "--web", "0",
                   "--sans-balayage"]
        if not port_mapper():
            command.append("--portmap")
        for s in series:
            command += ["--releve", s]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        while True:
            text = self.process.stdout.readline()
            if not text:
                raise RuntimeError("the gateway did not start")
            found = re.match(r"web http://[^:]+:(\d+)/", text)
            if found:
                self.web = int(found.group(1))
            if text.startswith("passerelle prête"):
                break

    def get(self, path):
        c = http.client.HTTPConnection("127.0.0.1", self.web, timeout=30)
        c.request("GET", path)
        body = c.getresponse().read().decode()
        c.close()
        return body

    def rss_kib(self):
        with open("/proc/%d/status" % self.process.pid) as f:
            return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))

    def stop(self):
        for p in (self.process, self.sim):
            p.terminate()
            p.wait()
            p.stdout.close()


def clients(addresses, count, pause=0.0):
    start = time.time() + 2.0
    procs = [subprocess.Popen([PEER_PYTHON, "-c", LOOP, str(a), str(count), repr(start), repr(pause)],
                              stdout=subprocess.PIPE, text=True) for a in addresses]
    times = [float(p.communicate()[0]) for p in procs]
    if any(p.returncode for p in procs):
        raise RuntimeError("a pyvisa-py client failed")
    return [t * 1000.0 / count for t in times]


def spread_ms(csv_text, period_ms):
    rows = list(csv.reader(io.StringIO(csv_text)))[1:]
    times = [datetime.fromisoformat(r[0].replace("Z", "+00:00")).timestamp() * 1000 for r in rows]
    t0 = times[0]
    offsets = [t - round((t - t0) / period_ms) * period_ms for t in times]
    origin = min(offsets)
    late = sorted(o - origin for o in offsets)
    return late, len(rows)


def schedule(build, pause, label):
    """Three clients, back to back (pause 0: the bus is saturated, and the
    series' share of it shows in their time) or with a pause between their
    queries (the bus has room: what a client waits for is a reading at
    most)."""
    count = COUNT if pause == 0 else COUNT // 4
    quiet = Gateway(build, [])
    try:
        without = clients([5, 7, 8], count, pause)
    finally:
        quiet.stop()
    busy = Gateway(build, ["rapide=9:MEAS?@100ms"])
    try:
        with_series = clients([5, 7, 8], count, pause)
        time.sleep(1)
        late, n = spread_ms(busy.get("/releves/rapide.csv"), 100)
        missed = re.search(r'"manquees":(\d+)', busy.get("/releves")).group(1)
    finally:
        busy.stop()
    turn = statistics.median(without)
    line("%s: series 10/s readings" % label, n, "", "%s slots missed" % missed)
    line("%s: start spread p50" % label, late[len(late) // 2], "ms", "three VXI-11 clients")
    line("%s: start spread p99" % label, late[int(len(late) * 0.99)], "ms",
         "goal < 20 ms beyond one bus turn (client query %.1f ms)" % turn)
    for i, (a, b) in enumerate(zip(without, with_series)):
        line("%s: client %d with / without series" % (label, i + 1), b / a, "",
             "%.2f / %.2f ms, goal <= 1.10" % (b, a))


def memory(build, seconds):
    g = Gateway(build, ["m%d=%d:MEAS?@50ms" % (i, a) for i, a in enumerate((5, 7, 8, 9))],
                pace=False)
    try:
        time.sleep(5)
        start = g.rss_kib()
        time.sleep(seconds)
        end = g.rss_kib()
        readings = sum(int(x) for x in re.findall(r'"lectures":(\d+)', g.get("/releves")))
    finally:
        g.stop()
    line("four series: RSS after 5 s", start / 1024, "MiB", "rings allocated whole at start")
    line("four series: RSS after %d s more" % seconds, end / 1024, "MiB",
         "%d readings; goal within 10 MB of start" % readings)
    line("four series: RSS growth", (end - start) / 1024, "MiB", "goal <= 10")


def scrape(build):
    g = Gateway(build, ["s%02d=%d:MEAS?@1s" % (i, (5, 7, 8, 9)[i % 4]) for i in range(20)],
                pace=False)
    try:
        time.sleep(4)
        c = http.client.HTTPConnection("127.0.0.1", g.web, timeout=30)
        samples = []
        for _ in range(200):
            start = time.perf_counter()
            c.request("GET", "/metrics", headers={"Accept": "application/openmetrics-text"})
            body = c.getresponse().read()
            samples.append((time.perf_counter() - start) * 1000)
        c.close()
    finally:
        g.stop()
    samples.sort()
    line("/metrics, 20 series: scrape median", samples[100], "ms", "%d bytes" % len(body))
    line("/metrics, 20 series: scrape p99", samples[198], "ms", "goal < 5 ms")


def main():
    build = sys.argv[1]
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 600
    if not port_mapper() and os.geteuid() != 0:
        print("releves: no port mapper and not root, skipped", file=sys.stderr)
        return
    schedule(build, 0.0, "saturated")
    schedule(build, 0.2, "paced 200 ms")
    memory(build, seconds)
    scrape(build)


if __name__ == "__main__":
    main()
