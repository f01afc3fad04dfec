#!/usr/bin/env python3
"""The gateway's series against the same gateway without them, in one run.

bench/releves.py BUILD_DIR [SECONDS [SCHEDULE_SECONDS]] prints lines
"name | value | unit | target", as the other benches do. Against emulated boards at the line's pace
(an FTDI bridge at 1 ms latency, as bench/passerelle.py's "line pace"):

- schedule: a series at 10 readings a second while three pyvisa-py VXI-11
  clients query the same board; the spread of each reading's start around
  its slot (from the series' own CSV: slot k is due k periods after the
  first of its block), p50 and p99, beside one bus turn (a client's query
  time);
- the clients' query time with the series against without it, same
  gateway, same board, in one run: the series is stopped and started from
  the page's WebSocket every BLOCK_S seconds, so that the machine's load
  weighs alike on both (goal <= 1.10); SCHEDULE_SECONDS for each of the
  two runs (saturated, paced), 60 by default;
- the gateway's RSS with four series at 20 readings a second, at start and
  after SECONDS (goal: within 10 MB);
- one scrape of /metrics with 20 series, the median and p99 of 200 scrapes
  over one kept-alive connection (goal < 5 ms).
"""

import base64
import csv
import http.client
import io
import json
import os
import re
import socket
import statistics
import struct
import subprocess
import sys
import time
from datetime import datetime

PEER_PYTHON = "/usr/bin/python3"
LINE_PACE = ("--pont", "ftdi:1")
BLOCK_S = 5.0  # the series on, then off, for this long each

# Queries until an end time; prints each one's start and duration.
LOOP = r"""
import json, sys, time, pyvisa
i = pyvisa.ResourceManager('@py').open_resource('TCPIP::127.0.0.1::gpib0,%s::INSTR' % sys.argv[1])
i.timeout = 20000
end = float(sys.argv[2])
pause = float(sys.argv[4])
i.query('*IDN?')
time.sleep(max(0.0, float(sys.argv[3]) - time.time()))
times = []
while time.time() < end:
    start = time.time()
    assert i.query('*IDN?').startswith('TESTCARTE,')
    times.append((start, time.time() - start))
    time.sleep(pause)
print(json.dumps(times))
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
    def __init__(self, build, series, pace=True, write=False):
        self.sim = subprocess.Popen(
            [os.path.join(build, "testcarte-sim")]
            + [a for n in (5, 7, 8, 9) for a in ("--instrument", "%d=+1.25" % n)]
            + (list(LINE_PACE) if pace else []), stdout=subprocess.PIPE, text=True)
        device = self.sim.stdout.readline().strip()
        command = [os.path.join(build, "testcarte-passerelle"), "--port", device, "--web", "0",
                   "--sans-balayage"] + (["--web-ecriture"] if write else [])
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
            found = re.match(r"web jeton (\w+)", text)
            if found:
                self.token = found.group(1)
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


class Page:
    """The page's WebSocket, as a page with the write token: its actions on a
    series, each answered before the next."""

    def __init__(self, port, token):
        self.token = token
        self.s = socket.create_connection(("127.0.0.1", port), timeout=20)
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall(("GET /direct HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                        "Sec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:%d\r\n\r\n"
                        % (port, key, port)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.s.recv(1)
        assert head.startswith(b"HTTP/1.1 101"), head
        self.ident = 0

    def receive(self, n):
        data = b""
        while len(data) < n:
            piece = self.s.recv(n - len(data))
            if not piece:
                raise RuntimeError("the page's WebSocket closed")
            data += piece
        return data

    def frame(self):
        head = self.receive(2)
        n = head[1] & 0x7F
        if n == 126:
            n = struct.unpack(">H", self.receive(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self.receive(8))[0]
        return self.receive(n)

    def act(self, action, name):
        self.ident += 1
        data = json.dumps({"action": action, "nom": name, "jeton": self.token,
                           "id": self.ident}).encode()
        mask = os.urandom(4)
        head = bytes([0x81]) + (bytes([0x80 | len(data)]) if len(data) < 126
                                else bytes([0x80 | 126]) + struct.pack(">H", len(data)))
        self.s.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))
        while True:
            answer = json.loads(self.frame())
            if answer.get("id") == self.ident:
                assert answer["ok"], answer
                return

    def close(self):
        self.s.close()


def clients(addresses, seconds, pause=0.0):
    """Starts the clients; returns a function that waits for them and gives
    each one's (start, duration) list, and their common start."""
    start = time.time() + 2.0
    procs = [subprocess.Popen([PEER_PYTHON, "-c", LOOP, str(a), repr(start + seconds),
                               repr(start), repr(pause)], stdout=subprocess.PIPE, text=True)
             for a in addresses]

    def wait():
        times = [json.loads(p.communicate()[0]) for p in procs]
        if any(p.returncode for p in procs):
            raise RuntimeError("a pyvisa-py client failed")
        return times

    return wait, start


def spread_ms(csv_text, period_ms, blocks):
    """How late each reading started after its slot, in ms: slot k of a block
    is due k periods after its first reading (a start begins the schedule
    afresh); the lateness is taken from the block's earliest reading."""
    rows = list(csv.reader(io.StringIO(csv_text)))[1:]
    times = [datetime.fromisoformat(r[0].replace("Z", "+00:00")).timestamp() * 1000 for r in rows]
    late = []
    for begin, end in blocks:
        block = [t for t in times if begin * 1000 <= t < end * 1000]
        if not block:
            continue
        offsets = [t - round((t - block[0]) / period_ms) * period_ms for t in block]
        origin = min(offsets)
        late += [o - origin for o in offsets]
    return sorted(late)


def schedule(build, pause, label, seconds):
    """Three clients, back to back (pause 0: the bus is saturated, and the
    series' share of it shows in their time) or with a pause between their
    queries (the bus has room: what a client waits for is a reading at
    most). The series runs one block in two."""
    g = Gateway(build, ["rapide=9:MEAS?@100ms"], write=True)
    page = Page(g.web, g.token)
    try:
        page.act("releve-arreter", "rapide")
        wait, start = clients([5, 7, 8], seconds, pause)
        time.sleep(max(0.0, start - time.time()))
        on, off = [], []
        running = False
        while time.time() < start + seconds:
            begin = time.time()
            page.act("releve-arreter" if running else "releve-demarrer", "rapide")
            running = not running
            time.sleep(BLOCK_S)
            (on if running else off).append((begin, time.time()))
        page.act("releve-arreter", "rapide")
        times = wait()
        late = spread_ms(g.get("/releves/rapide.csv"), 100, on)
        missed = re.search(r'"manquees":(\d+)', g.get("/releves")).group(1)
    finally:
        page.close()
        g.stop()

    def mean_ms(queries, blocks):
        # The queries wholly inside a block, 0.2 s after its change.
        kept = [d for t, d in queries
                if any(b + 0.2 <= t and t + d <= e for b, e in blocks)]
        return statistics.mean(kept) * 1000, len(kept)

    without = [mean_ms(q, off) for q in times]
    with_series = [mean_ms(q, on) for q in times]
    turn = statistics.median(m for m, _ in without)
    line("%s: series 10/s readings" % label, len(late), "",
         "%s slots missed, %d blocks of %.0f s" % (missed, len(on), BLOCK_S))
    line("%s: start spread p50" % label, late[len(late) // 2], "ms", "three VXI-11 clients")
    line("%s: start spread p99" % label, late[int(len(late) * 0.99)], "ms",
         "goal < 20 ms beyond one bus turn (client query %.1f ms)" % turn)
    for i, ((a, na), (b, nb)) in enumerate(zip(without, with_series)):
        line("%s: client %d with / without series" % (label, i + 1), b / a, "",
             "%.2f / %.2f ms over %d / %d queries, goal <= 1.10" % (b, a, nb, na))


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
    schedule_s = int(sys.argv[3]) if len(sys.argv) > 3 else 60
    if not port_mapper() and os.geteuid() != 0:
        print("releves: no port mapper and not root, skipped", file=sys.stderr)
        return
    schedule(build, 0.0, "saturated", schedule_s)
    schedule(build, 0.2, "paced 200 ms", schedule_s)
    memory(build, seconds)
    scrape(build)


if __name__ == "__main__":
    main()
