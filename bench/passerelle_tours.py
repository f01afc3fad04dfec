#!/usr/bin/env python3
"""The gateway's own work against its clients, in one run.

bench/passerelle_tours.py BUILD_DIR prints lines "name | value | unit | target",
as testcarte-bench does, against an emulated board at a 3 s time-out whose
empty addresses answer Err4 after the board's time-out (1 s during a scan,
as a real board does; two probes per empty address):

- with the scan at start running (--web), a VXI-11 and a HiSLIP query: the
  wait of each, against one probe (two waits of 1 s): goal about 2 s;
- after a replug, the time from the board's return to a VXI-11 client's
  first answer, the rescan running: goal within 3 s;
- SRQ to callback with three instruments subscribed (3, 5 and 9; 9 asking)
  while two clients query others: goal within the poll period plus 120 ms.
Runs as root in a private network namespace (unshare -n) of its own.
"""

import os
import re
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

ICI = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(ICI, "..", "tests", "passerelle"))
import vxi11brut as brut  # noqa: E402

PERIOD_MS = 100


def line(name, value, unit, reference):
    print(f"{name:<44} | {value:10.2f} | {unit:<4} | {reference}", flush=True)


class Board:
    def __init__(self, build, *options):
        self.build = build
        self.link = os.path.join(tempfile.mkdtemp(), "carte")
        self.options = list(options)
        self.plug()

    def plug(self):
        self.sim = subprocess.Popen(
            [os.path.join(self.build, "testcarte-sim"), "--link", self.link, "--timeout", "3"]
            + self.options, stdout=subprocess.PIPE, text=True)
        self.sim.stdout.readline()

    def unplug(self):
        self.sim.send_signal(signal.SIGTERM)
        self.sim.wait(timeout=10)


def gateway(build, board, *options):
    g = subprocess.Popen([os.path.join(build, "testcarte-passerelle"), "--port", board.link,
                          "--sans-portmap", "--srq-ms", str(PERIOD_MS)] + list(options),
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    ports = {}
    while True:
        l = g.stdout.readline()
        if m := re.search(r"hislip (\d+)", l):
            ports["hislip"] = int(m.group(1))
        if m := re.search(r"vxi11 (\d+)", l):
            ports["vxi11"] = int(m.group(1))
            return g, ports


def vxi11_query(port, address, text=b"*IDN?"):
    c = brut.Client(port)
    try:
        _, lid, _ = c.creer_lien(b"gpib0,%d" % address)
        start = time.perf_counter()
        error, reply = c.question(lid, text, delai=20000)
        return time.perf_counter() - start, error, reply
    finally:
        c.fermer()


def hislip_query(port, address):
    def msg(kind, control=0, param=0, payload=b""):
        return struct.pack(">2sBBIQ", b"HS", kind, control, param, len(payload)) + payload

    def recv(s):
        head = b""
        while len(head) < 16:
            head += s.recv(16 - len(head))
        _, kind, _, param, size = struct.unpack(">2sBBIQ", head)
        data = b""
        while len(data) < size:
            data += s.recv(size - len(data))
        return kind, param, data

    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    a = socket.create_connection(("127.0.0.1", port), timeout=30)
    try:
        s.sendall(msg(0, 0, 0x01005859, b"hislip%d" % address))
        _, param, _ = recv(s)
        a.sendall(msg(17, 0, param & 0xFFFF))
        recv(a)
        start = time.perf_counter()
        s.sendall(msg(7, 0, 0xFFFFFF00, b"*IDN?\n"))
        while recv(s)[0] != 7:
            pass
        return time.perf_counter() - start
    finally:
        s.close()
        a.close()


def during_scan(build):
    board = Board(build, "--instrument", "5=+1.0", "--instrument", "20=+2.0")
    g, ports = gateway(build, board, "--web", "0", "--hislip", "0")
    try:
        waits_v, waits_h = [], []
        end = time.monotonic() + 30
        while time.monotonic() < end:
            waits_v.append(vxi11_query(ports["vxi11"], 5)[0])
            waits_h.append(hislip_query(ports["hislip"], 20))
        line("scan running: VXI-11 query, median", statistics.median(waits_v) * 1000, "ms", "")
        line("scan running: VXI-11 query, max", max(waits_v) * 1000, "ms",
             "goal one probe, about 2000 ms")
        line("scan running: HiSLIP query, median", statistics.median(waits_h) * 1000, "ms", "")
        line("scan running: HiSLIP query, max", max(waits_h) * 1000, "ms",
             "goal one probe, about 2000 ms")
        # A replug: the board back, the rescan starts; the first answer.
        board.unplug()
        time.sleep(2)
        back = time.perf_counter()
        board.plug()
        while True:
            try:
                _, error, reply = vxi11_query(ports["vxi11"], 5)
                if error == 0 and reply.startswith(b"TESTCARTE"):
                    break
            except (OSError, AssertionError):
                pass
            time.sleep(0.05)
        line("replug: board back to first answer", (time.perf_counter() - back) * 1000, "ms",
             "goal <= 3000 ms, the rescan running")
    finally:
        g.terminate()
        g.wait()
        board.unplug()


def srq(build):
    board = Board(build, "--err4-ms", "50", "--instrument", "3=+3.0", "--instrument", "5=+1.0",
                  "--instrument", "9=+9.0", "--instrument", "7=+7.0", "--instrument", "8=+8.0",
                  "--srq", "9")
    g, ports = gateway(build, board)
    clients, listeners = [], {}
    try:
        for address in (3, 5, 9):
            listener = brut.Ecouteur()
            listener.start()
            c = brut.Client(ports["vxi11"])
            _, lid, _ = c.creer_lien(b"gpib0,%d" % address)
            c.ecouter_srq(lid, listener, b"h%d" % address)
            clients.append(c)
            listeners[address] = listener
        stop = threading.Event()

        def load(address):
            while not stop.is_set():
                vxi11_query(ports["vxi11"], address, b"MEAS?")

        loaders = [threading.Thread(target=load, args=(a,)) for a in (7, 8)]
        for t in loaders:
            t.start()
        samples = []
        time.sleep(1)
        for _ in range(15):
            time.sleep(0.137)
            listeners[9].recu.clear()
            start = time.perf_counter()
            board.sim.send_signal(signal.SIGUSR1)
            if not listeners[9].recu.wait(5):
                raise RuntimeError("no SRQ callback")
            samples.append((time.perf_counter() - start) * 1000)
            time.sleep(0.3)
        stop.set()
        for t in loaders:
            t.join()
        line("SRQ of 9, 3 5 9 subscribed, load: median", statistics.median(samples), "ms",
             "two clients querying 7 and 8")
        line("SRQ of 9, 3 5 9 subscribed, load: max", max(samples), "ms",
             f"goal <= {PERIOD_MS + 120} ms")
    finally:
        for c in clients:
            c.fermer()
        g.terminate()
        g.wait()
        board.unplug()


def main():
    if os.environ.get("PASSERELLE_TOURS_NS") != "1":
        os.execvp("unshare", ["unshare", "-n", "sh", "-c",
                              'ip link set lo up && PASSERELLE_TOURS_NS=1 exec "$0" "$@"',
                              sys.executable] + sys.argv)
    build = sys.argv[1]
    srq(build)
    during_scan(build)


if __name__ == "__main__":
    main()
