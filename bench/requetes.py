#!/usr/bin/env python3
"""Tagged queries at the line's pace: what the board session's fences cost.

bench/requetes.py BUILD_DIR prints lines "name | value | unit | target", as
testcarte-bench does. A board model of its own (below) runs on a
pseudo-terminal, paced at 115 200 baud both ways: a byte takes 10 bits on
the line, a command is read once its last byte has come, a reply leaves at
the line's pace in 62-byte packets as a USB bridge hands them over. Each
instrument reply is tagged with the query it answers ("Q17?" gets "A5:Q17"),
so that every reply is checked as well as timed. Side by side, in one run,
the same 100 queries to address 5:

- a pyserial loop doing the bare output( / enter( exchanges, no fence;
- testcarte-cli script, one "query 5 Qn?" line each (goal <= 3 times the
  pyserial loop);
- the gateway over VXI-11 (the tests' own bare client) and over HiSLIP (a
  bare client below), against testcarte-cli script (goal <= 1.10).

Each run is timed on the board's side, from the first output( it receives to
the last reply's last byte on the line: process start, opening and the
clients' start are left out. The board counts the bytes each way and the
fences: a lone "SRQ?" and "config" then "SRQ?"; their bytes are given per
query and in all.
"""

import os
import re
import select
import subprocess
import sys
import tempfile
import threading
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import passerelle as commun  # noqa: E402

ICI = os.path.dirname(os.path.abspath(__file__))
PASSERELLE_TESTS = os.path.join(ICI, "..", "tests", "passerelle")
COUNT = 100
ROUNDS = 3
BYTE_S = 10 / 115200.0
PACKET = 62
REPORT = (b"Interface GPIB/USB (emulateur testcarte)\r\n"
          b"Firmware version:................. 1.0\r\n"
          b"Interface GPIB address:........... 0\r\n"
          b"Timeout setting:.................. 1\r\n"
          b"SRQ line:......................... 0\r\n")


class Board(threading.Thread):
    """A board at the line's pace, answering in order, one command at a time."""

    def __init__(self):
        super().__init__(daemon=True)
        self.master, slave = os.openpty()
        tty.setraw(slave)
        self.device = os.ttyname(slave)
        self.slave = slave
        self.lock = threading.Lock()
        self.questions = {}
        self.stop = False
        self.reset()

    def reset(self):
        with self.lock:
            self.bytes_in = self.bytes_out = 0
            self.commands = []   # (time the last byte came, command)
            self.first = None    # when the first output( came
            self.last = None     # when the last reply's last byte left
            self.fence_srq = self.fence_report = 0

    def counts(self):
        with self.lock:
            return dict(bytes_in=self.bytes_in, bytes_out=self.bytes_out,
                        span=(self.last - self.first) if self.first and self.last else 0.0,
                        srq=self.fence_srq, report=self.fence_report)

    def answer(self, command):
        if command == b"config":
            return REPORT
        if command == b"SRQ?":
            return b"0\r\n"
        m = re.fullmatch(rb'output\((\d+),"(.*)"\)', command)
        if m:
            self.questions[m.group(1)] = m.group(2)
            return b""
        m = re.fullmatch(rb"enter\((\d+)\)", command)
        if m:
            question = self.questions.pop(m.group(1), b"").rstrip(b"?")
            return b"A" + m.group(1) + b":" + question + b"\r\n"
        m = re.fullmatch(rb"timeout\((\d+)\)", command)
        if m:
            return b"Timeout = " + m.group(1) + b" S\r\n"
        if command.startswith(b"status("):
            return b""
        return b""

    def run(self):
        # A board's bytes come from hardware, on time whatever the host does:
        # a real-time priority where the bench may have one.
        try:
            os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
        except (AttributeError, PermissionError, OSError):
            pass
        buffer = b""
        line_in = line_out = time.perf_counter()  # when each direction is free
        outgoing = []  # (time, bytes, last of a reply)
        while not self.stop:
            now = time.perf_counter()
            while outgoing and outgoing[0][0] <= now:
                _, data, last = outgoing.pop(0)
                os.write(self.master, data)
                with self.lock:
                    if self.first is not None:
                        self.bytes_out += len(data)
                        if last:
                            self.last = time.perf_counter()
            wait = max(0.0, outgoing[0][0] - now) if outgoing else 0.05
            ready, _, _ = select.select([self.master], [], [], wait)
            if not ready:
                continue
            data = os.read(self.master, 4096)
            now = time.perf_counter()
            for i in range(len(data)):
                line_in = max(line_in, now) + BYTE_S
                buffer += data[i:i + 1]
                if not buffer.endswith(b"\n"):
                    continue
                command = buffer.strip(b"\r\n")
                buffer = b""
                if not command:
                    continue
                self.note(command, line_in)
                reply = self.answer(command)
                if not reply:
                    continue
                # The reply starts once the command is in, leaves at the line's pace.
                start = max(line_in, line_out)
                for j in range(0, len(reply), PACKET):
                    piece = reply[j:j + PACKET]
                    line_out = start + (j + len(piece)) * BYTE_S
                    outgoing.append((line_out, piece, j + PACKET >= len(reply)))

    def note(self, command, when):
        """Counts a command from the first output( on: the opening is left out."""
        with self.lock:
            previous = self.commands[-1][1] if self.commands else b""
            self.commands.append((when, command))
            if command.startswith(b"output(") and self.first is None:
                self.first = when
            if self.first is None:
                return
            self.bytes_in += len(command) + 2  # its LF CR
            if command == b"SRQ?":
                if previous == b"config":
                    self.fence_report += 1
                else:
                    self.fence_srq += 1


PYSERIAL = r"""
import sys, serial
port = serial.Serial(sys.argv[1], 115200, timeout=5)
for n in range(int(sys.argv[2])):
    port.write(b'output(5,"Q%d?")\n\renter(5)\n\r' % n)
    reply = port.read_until(b'\n').strip()
    assert reply == b'A5:Q%d' % n, reply
"""

VXI11 = r"""
import sys
sys.path.insert(0, sys.argv[3])
import vxi11brut as brut
c = brut.Client(int(sys.argv[1]))
erreur, lid, _ = c.creer_lien(b'gpib0,5')
assert erreur == 0
for n in range(int(sys.argv[2])):
    erreur, reply = c.question(lid, b'Q%d?' % n)
    assert erreur == 0 and reply.strip() == b'A5:Q%d' % n, (erreur, reply)
"""

def hislip_code():
    """The bare HiSLIP client: the synchronous channel, the asynchronous one
    bound to it, then each query as one DataEnd and its reply's messages up
    to the DataEnd."""
    return r"""
import socket, struct, sys
ENTETE = '!2sBBIQ'
def message(genre, controle=0, parametre=0, charge=b''):
    return struct.pack(ENTETE, b'HS', genre, controle, parametre, len(charge)) + charge
def recevoir(s):
    entete = b''
    while len(entete) < 16:
        entete += s.recv(16 - len(entete))
    _, genre, _, parametre, taille = struct.unpack(ENTETE, entete)
    charge = b''
    while len(charge) < taille:
        charge += s.recv(taille - len(charge))
    return genre, parametre, charge
port = int(sys.argv[1])
s = socket.create_connection(('127.0.0.1', port))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
s.sendall(message(0, 0, 0x01005859, b'hislip5'))
genre, parametre, _ = recevoir(s)
assert genre == 1, genre
a = socket.create_connection(('127.0.0.1', port))
a.sendall(message(17, 0, parametre & 0xFFFF))
assert recevoir(a)[0] == 18
ident = 0xFFFFFF00
for n in range(int(sys.argv[2])):
    # RMT-delivered from the second message on: the reply before was read.
    s.sendall(message(7, 1 if n else 0, ident, b'Q%d?\n' % n))
    ident = (ident + 2) & 0xFFFFFFFF
    reply = b''
    while True:
        genre, _, charge = recevoir(s)
        assert genre in (6, 7), genre
        reply += charge
        if genre == 7:
            break
    assert reply.strip() == b'A5:Q%d' % n, reply
"""


def start_gateway(build, device, hislip):
    command = [os.path.join(build, "testcarte-passerelle"), "--port", device,
               "--srq-ms", str(commun.PERIOD_MS)]
    if hislip:
        command += ["--hislip", "0"]
    if not commun.port_mapper():
        command.append("--portmap")
    gateway = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    lines = ""
    while "passerelle prête" not in lines:
        line = gateway.stdout.readline()
        if not line:
            raise RuntimeError("the gateway did not start")
        lines += line
    key = r"hislip (\d+)" if hislip else r"vxi11 (\d+)"
    return gateway, int(re.search(key, lines).group(1))


def run(board, command, settle=0.3):
    """One run of COUNT queries: the board's counts."""
    board.reset()
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    if done.returncode != 0:
        raise RuntimeError(f"{command[0]} failed: {done.stderr.decode(errors='replace')[-400:]}")
    time.sleep(settle)
    return done.stdout, board.counts()


def through_gateway(build, board, hislip):
    gateway, port = start_gateway(build, board.device, hislip)
    try:
        code = hislip_code() if hislip else VXI11
        return run(board, [commun.PEER_PYTHON, "-c", code, str(port), str(COUNT), PASSERELLE_TESTS])[1]
    finally:
        gateway.terminate()
        gateway.wait()


def per_query_ms(counts):
    return counts["span"] * 1000.0 / COUNT


def best_of(*measures):
    """Each measure's best run of ROUNDS, the measures taken in turn, so that
    the machine's other work weighs on none of them more than on the others."""
    runs = [[] for _ in measures]
    for _ in range(ROUNDS):
        for measure, results in zip(measures, runs):
            results.append(measure())
    return [min(results, key=per_query_ms) for results in runs]


def main():
    build = sys.argv[1]
    cli = os.path.join(build, "testcarte-cli")
    board = Board()
    board.start()
    gateway = commun.port_mapper() or os.geteuid() == 0
    if not gateway:
        print("requetes: no port mapper and not root, gateway skipped", file=sys.stderr)
    wrong = []
    with tempfile.TemporaryDirectory() as folder:
        script = os.path.join(folder, "requetes.txt")
        with open(script, "w", encoding="ascii") as f:
            for n in range(COUNT):
                f.write(f"query 5 Q{n}?\n")
        expected = [b"A5:Q%d" % n for n in range(COUNT)]

        def ours():
            output, counts = run(board, [cli, "--port", board.device, "script", script])
            wrong.append(sum(1 for a, b in zip(output.split(b"\n"), expected) if a != b))
            return counts

        measures = [lambda: run(board, [commun.PEER_PYTHON, "-c", PYSERIAL, board.device, str(COUNT)])[1],
                    ours]
        if gateway:
            measures += [lambda: through_gateway(build, board, False),
                         lambda: through_gateway(build, board, True)]
        results = best_of(*measures)
    peer, ours = results[0], results[1]

    line_ms = lambda c: (c["bytes_in"] + c["bytes_out"]) * BYTE_S * 1000.0 / COUNT  # noqa: E731
    commun.line("tagged queries: pyserial, no fence", per_query_ms(peer), "ms",
                f"per query; its bytes take {line_ms(peer):.2f} ms on the line")
    commun.line("tagged queries: testcarte-cli script", per_query_ms(ours), "ms",
                f"per query; its bytes take {line_ms(ours):.2f} ms; {max(wrong)} of {COUNT} replies wrong")
    commun.line("tagged queries: script / pyserial", per_query_ms(ours) / per_query_ms(peer), "",
                "goal <= 3")
    for name, c in (("pyserial", peer), ("script", ours)):
        commun.line(f"bytes per query, {name}: host to board", c["bytes_in"] / COUNT, "B", "")
        commun.line(f"bytes per query, {name}: board to host", c["bytes_out"] / COUNT, "B", "")
    srq = len(b"SRQ?\n\r") + len(b"0\r\n")
    report = len(b"config\n\r") + len(REPORT) + srq
    commun.line("script fences per query: SRQ?", ours["srq"] / COUNT, "", f"{srq} bytes each")
    commun.line("script fences per query: config, SRQ?", ours["report"] / COUNT, "",
                f"{report} bytes each")
    fence_bytes = (ours["srq"] * srq + ours["report"] * report) / COUNT
    commun.line("script fence bytes per query", fence_bytes, "B",
                f"{fence_bytes * BYTE_S * 1000.0:.2f} ms on the line, "
                f"{100.0 * fence_bytes / ((ours['bytes_in'] + ours['bytes_out']) / COUNT):.0f} % of the bytes")
    for name, c in zip(("VXI-11", "HiSLIP"), results[2:]):
        commun.line(f"tagged queries: gateway {name}", per_query_ms(c), "ms",
                    f"per query; {c['bytes_in'] / COUNT:.1f} B to the board, "
                    f"{c['bytes_out'] / COUNT:.1f} B back, fences {c['srq'] / COUNT:.2f} SRQ? "
                    f"{c['report'] / COUNT:.2f} config")
        commun.line(f"tagged queries: {name} / script", per_query_ms(c) / per_query_ms(ours), "",
                    "goal <= 1.10")
    board.stop = True


if __name__ == "__main__":
    main()
