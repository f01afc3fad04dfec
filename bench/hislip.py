#!/usr/bin/env python3
"""The gateway's HiSLIP face against its VXI-11 face and the direct path, in
one run, from one client library: Debian 13's pyvisa-py 0.7, unpacked for
the bench alone by tests/passerelle/pyvisa13.sh into BUILD_DIR/pyvisa13.

bench/hislip.py BUILD_DIR prints lines "name | value | unit | target":

- the emulator answering at once: a query over HiSLIP against the same query
  over VXI-11 (goal <= 0.6): what is left is each protocol's own cost;
- the board at the line's pace (an FTDI bridge at 1 ms): a query over
  HiSLIP against testcarte-cli bench straight on the board (goal <= 1.05);
- a 1 MB definite block read over HiSLIP at the line's pace, against the
  line floor: its bytes times 10 bits over 115200 baud (goal <= 1.05).

Query times are each the best of three runs taken in turn.
"""

import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import passerelle as commun  # noqa: E402

ICI = os.path.dirname(os.path.abspath(__file__))
PYVISA13 = os.path.join(ICI, "..", "tests", "passerelle", "pyvisa13.sh")
COUNT = 200
BAUD = 115200.0
BLOCK = 1000000
ROUNDS = 3

# One client: opens its resource, then times its queries.
LOOP = r"""
import sys, time, pyvisa
i = pyvisa.ResourceManager('@py').open_resource(sys.argv[1])
i.timeout = 20000
n = int(sys.argv[2])
i.query('*IDN?')
start = time.perf_counter()
for _ in range(n):
    assert i.query('*IDN?').startswith('TESTCARTE,')
print(time.perf_counter() - start)
"""

# One read of a long block.
BLOCK_READ = r"""
import sys, time, pyvisa
i = pyvisa.ResourceManager('@py').open_resource(sys.argv[1])
i.timeout = 600000
i.query('*IDN?')
start = time.perf_counter()
i.write('CURV?')
data = i.read_raw()
print(time.perf_counter() - start, len(data))
"""


def client(environment, code, *arguments):
    done = subprocess.run([commun.PEER_PYTHON, "-c", code] + [str(a) for a in arguments],
                          stdout=subprocess.PIPE, text=True, env=environment, check=True)
    return [float(x) for x in done.stdout.split()]


def best_of(*measures):
    """Each measure's best of ROUNDS, the measures taken in turn, so that the
    machine's other work weighs on none of them more than on the others."""
    runs = [[] for _ in measures]
    for _ in range(ROUNDS):
        for measure, results in zip(measures, runs):
            results.append(measure())
    return [min(results) for results in runs]


def start_gateway(build, device):
    command = [os.path.join(build, "testcarte-passerelle"), "--port", device,
               "--srq-ms", str(commun.PERIOD_MS), "--hislip", "0"]
    if not commun.port_mapper():
        command.append("--portmap")
    gateway = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    lines = ""
    while "passerelle prête" not in lines:
        line = gateway.stdout.readline()
        if not line:
            raise RuntimeError("the gateway did not start")
        lines += line
    return gateway, int(re.search(r"hislip (\d+)", lines).group(1))


def stop(*processes):
    for p in processes:
        p.terminate()
        p.wait()


def main():
    build = sys.argv[1]
    if not commun.port_mapper() and os.geteuid() != 0:
        print("hislip: no port mapper and not root, skipped", file=sys.stderr)
        return
    found = subprocess.run(["sh", PYVISA13, os.path.join(build, "pyvisa13")],
                           stdout=subprocess.PIPE, text=True)
    if found.returncode != 0:
        print("hislip: Debian 13's pyvisa-py cannot be had, skipped", file=sys.stderr)
        return
    environment = dict(os.environ, PYTHONPATH=found.stdout.strip())

    # The emulator at once: protocol against protocol.
    sim, device = commun.start_board(build)
    gateway, port = start_gateway(build, device)
    try:
        hislip, vxi11 = best_of(
            lambda: client(environment, LOOP, "TCPIP::127.0.0.1::hislip5,%d::INSTR" % port, COUNT)[0],
            lambda: client(environment, LOOP, "TCPIP::127.0.0.1::gpib0,5::INSTR", COUNT)[0])
        commun.line("hislip: pyvisa-py 0.7 query, per query", hislip * 1000 / COUNT, "ms", "")
        commun.line("vxi11: pyvisa-py 0.7 query, per query", vxi11 * 1000 / COUNT, "ms", "")
        commun.line("hislip / vxi11", hislip / vxi11, "", "goal <= 0.6, the board at once")
    finally:
        stop(gateway, sim)

    # At the line's pace: against the direct path, on a board of its own.
    count = COUNT // 4
    sim, device = commun.start_board(build, commun.LINE_PACE)
    gateway, port = start_gateway(build, device)
    try:
        through, direct = best_of(
            lambda: client(environment, LOOP, "TCPIP::127.0.0.1::hislip5,%d::INSTR" % port,
                           count)[0] * 1000 / count,
            lambda: commun.direct_ms(build, commun.LINE_PACE, count))
        commun.line("line pace: hislip query, per query", through, "ms", "")
        commun.line("line pace: direct query, per query", direct, "ms", "")
        commun.line("line pace: hislip / direct", through / direct, "", "goal <= 1.05")
    finally:
        stop(gateway, sim)

    # A 1 MB block at the line's pace, against the line floor.
    sim, device = commun.start_board(build, commun.LINE_PACE + ("--bloc", str(BLOCK)))
    gateway, port = start_gateway(build, device)
    try:
        seconds, size = client(environment, BLOCK_READ, "TCPIP::127.0.0.1::hislip5,%d::INSTR" % port)
        sent = len("#7%07d" % BLOCK) + BLOCK + 2  # as the board sends it, CR LF included
        floor = sent * 10 / BAUD
        commun.line("line pace: 1 MB block over hislip", seconds, "s",
                    "%d bytes read, floor %.1f s" % (size, floor))
        commun.line("line pace: 1 MB block / line floor", seconds / floor, "", "goal <= 1.05")
    finally:
        stop(gateway, sim)


if __name__ == "__main__":
    main()
