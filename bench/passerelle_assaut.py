#!/usr/bin/env python3
"""testcarte-passerelle under hostile web clients, against itself quiet, in
one run.

bench/passerelle_assaut.py BUILD_DIR prints lines "name | value | unit |
target", as testcarte-bench does. One gateway on an emulated board at the
line's pace, with its web port; a pyvisa-py query loop is timed on it quiet,
then while the web port holds 1000 idle connections, 200 slow ones (their
headers a byte every 2 s) and a client sending an endless body after a first
request kept alive; a connection the gateway closes (its headers' time
limit) is opened again at once, the endless body a second after its refusal,
so the load stays. Goals: a
query costs at most 1.10 of its quiet time, and the gateway's RSS under the
load stays within 30 MiB of its rest.
"""

import os
import re
import resource
import selectors
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from passerelle import LINE_PACE, line, loops, port_mapper, start_board  # noqa: E402

COUNT = 100
IDLE = 1000
SLOW = 200
ROUNDS = 3


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1)) / 1024.0


class Assault:
    """The hostile clients, kept up by two threads until stopped."""

    def __init__(self, port):
        self.port = port
        self.stop = threading.Event()
        self.reopened = 0
        self.threads = [threading.Thread(target=self.idle_and_slow, daemon=True),
                        threading.Thread(target=self.endless_body, daemon=True)]

    def start(self):
        for t in self.threads:
            t.start()

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join()

    def open(self, selector, slow):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", self.port))
        selector.register(s, selectors.EVENT_READ, slow)
        return s

    def idle_and_slow(self):
        selector = selectors.DefaultSelector()
        socks = [self.open(selector, False) for _ in range(IDLE)]
        socks += [self.open(selector, True) for _ in range(SLOW)]
        request = b"GET /etat HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Lent: " + b"a" * 100000
        sent = {}
        next_byte = time.monotonic() + 2
        while not self.stop.is_set():
            for key, _ in selector.select(0.2):
                # An answer (408) or the end: the gateway let it go; open another.
                s = key.fileobj
                selector.unregister(s)
                s.close()
                sent.pop(s, None)
                self.open(selector, key.data)
                self.reopened += 1
            if time.monotonic() >= next_byte:
                next_byte += 2
                for key in list(selector.get_map().values()):
                    if key.data:
                        i = sent.get(key.fileobj, 0)
                        try:
                            key.fileobj.send(request[i:i + 1])
                            sent[key.fileobj] = i + 1
                        except OSError:
                            pass
        for key in list(selector.get_map().values()):
            key.fileobj.close()

    def endless_body(self):
        chunk = b"x" * 65536
        while not self.stop.is_set():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2) as s:
                    s.sendall(b"GET /etat HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    s.sendall(b"POST /etat HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              b"Content-Length: 1000000000000\r\n\r\n")
                    while not self.stop.is_set():
                        s.sendall(chunk)
            except OSError:
                pass
            self.reopened += 1
            self.stop.wait(1.0)  # one client that starts again, not a flood of them


def main():
    build = sys.argv[1]
    if not port_mapper() and os.geteuid() != 0:
        print("passerelle_assaut: no port mapper and not root, skipped", file=sys.stderr)
        return
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    sim, device = start_board(build, LINE_PACE)
    command = [os.path.join(build, "testcarte-passerelle"), "--port", device, "--web", "0", "--sans-balayage",
               "--connexions-max", "4096", "--connexions-client", "4096"]
    if not port_mapper():
        command.append("--portmap")
    gateway = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        web = None
        while web is None:
            text = gateway.stdout.readline()
            if not text:
                raise RuntimeError("the gateway did not start")
            if m := re.search(r"web http://[^:]+:(\d+)/", text):
                web = int(m.group(1))
        loops([5], 10)  # warm: links, caches
        quiet, loaded, rest, peak = [], [], [], 0.0
        for _ in range(ROUNDS):
            [t], _ = loops([5], COUNT)
            quiet.append(t)
            rest.append(rss_mib(gateway.pid))
            assault = Assault(web)
            assault.start()
            time.sleep(3)  # every hostile connection open
            watching = threading.Event()

            def watch():
                nonlocal peak
                while not watching.is_set():
                    peak = max(peak, rss_mib(gateway.pid))
                    time.sleep(0.1)
            watcher = threading.Thread(target=watch, daemon=True)
            watcher.start()
            [t], _ = loops([5], COUNT)
            loaded.append(t)
            watching.set()
            watcher.join()
            assault.finish()
            time.sleep(1)
        q = min(quiet) * 1000.0 / COUNT
        a = min(loaded) * 1000.0 / COUNT
        line("assault: VXI-11 query, quiet gateway", q, "ms", "line pace, best of %d" % ROUNDS)
        line("assault: VXI-11 query, web port assailed", a, "ms",
             "%d idle, %d slow, an endless body" % (IDLE, SLOW))
        line("assault: assailed / quiet", a / q, "", "goal <= 1.10")
        line("assault: RSS at rest", min(rest), "MiB", "")
        line("assault: peak RSS assailed - rest", peak - min(rest), "MiB", "goal <= 30")
    finally:
        gateway.terminate()
        gateway.wait()
        sim.terminate()
        sim.wait()


if __name__ == "__main__":
    main()
