#!/usr/bin/env python3
"""testcarte-passerelle against the direct path and itself, in one run.

bench/passerelle.py BUILD_DIR prints lines "name | value | unit | target", as
testcarte-bench does. Every figure is taken against emulated boards
(testcarte-sim) with the same settings:

- a pyvisa-py query loop through the gateway against testcarte-cli bench
  straight on the board: the time per query, and their ratio (goal <= 1.10);
- lxi benchmark on inst0 (the gateway answers without the board);
- four pyvisa-py clients at once, each on its own instrument, against one:
  total queries per second, ratio (goal >= 0.95, the bus is the limit);
- the SRQ latency, from an instrument's request to the client's callback,
  with no other traffic and under four clients' steady load. What the board
  makes possible: the request is seen at the next poll (one period at
  worst), then the serial poll takes the status( pause (100 ms) and one
  enter(; under load, one client exchange at most comes before the poll.
  Goal: the period plus 120 ms idle, plus one exchange more under load.
"""

import json
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "passerelle"))
import vxi11brut as brut  # noqa: E402

PEER_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
COUNT = 200
PERIOD_MS = 100

# Each client opens its link, then starts its loop at the wall-clock time
# given, so that clients started together are timed together, without their
# interpreters' start; it prints its loop's time and when it ended.
LOOP = r"""
import sys, time, pyvisa
i = pyvisa.ResourceManager('@py').open_resource('TCPIP::127.0.0.1::gpib0,%s::INSTR' % sys.argv[1])
i.timeout = 20000
n = int(sys.argv[2])
i.query('*IDN?')
time.sleep(max(0.0, float(sys.argv[3]) - time.time()))
start = time.perf_counter()
for _ in range(n):
    assert i.query('*IDN?').startswith('TESTCARTE,')
print(time.perf_counter() - start, time.time())
"""


def line(name, value, unit, reference):
    print(f"{name:<44} | {value:10.2f} | {unit:<4} | {reference}", flush=True)


def port_mapper():
    try:
        socket.create_connection(("127.0.0.1", 111), timeout=1).close()
        return True
    except OSError:
        return False


# A board that hands its replies over at the line's pace, as an FTDI bridge
# at low latency does: what a lab's board costs, where the emulator at once
# costs next to nothing and the clients' own stacks are all that is measured.
LINE_PACE = ("--pont", "ftdi:1")


def start_board(build, extra=()):
    sim = subprocess.Popen([os.path.join(build, "testcarte-sim")]
                           + [a for n in (5, 7, 8, 9) for a in ("--instrument", str(n))] + list(extra),
                           stdout=subprocess.PIPE, text=True)
    return sim, sim.stdout.readline().strip()


def direct_ms(build, extra=(), count=COUNT):
    sim, device = start_board(build, extra)
    try:
        done = subprocess.run([os.path.join(build, "testcarte-cli"), "--json", "--port", device,
                               "bench", "5", "--count", str(count)], stdout=subprocess.PIPE, check=True)
        return 1000.0 / json.loads(done.stdout)["rate"]
    finally:
        sim.terminate()
        sim.wait()


def start_gateway(build, device):
    command = [os.path.join(build, "testcarte-passerelle"), "--port", device, "--srq-ms", str(PERIOD_MS)]
    if not port_mapper():
        command.append("--portmap")
    gateway = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    core_port = int(re.search(r"vxi11 (\d+)", gateway.stdout.readline()).group(1))
    return gateway, core_port


def at_line_pace(build):
    """The same ratios with a board at the line's pace: the bus is the limit."""
    count = COUNT // 4
    direct = direct_ms(build, LINE_PACE, count)
    sim, device = start_board(build, LINE_PACE)
    gateway, _ = start_gateway(build, device)
    try:
        [one], _ = loops([5], count)
        through = one * 1000.0 / count
        line("line pace: gateway query, per query", through, "ms", "")
        line("line pace: direct query, per query", direct, "ms", "")
        line("line pace: gateway / direct", through / direct, "", "goal <= 1.10")
        single = count / one
        _, elapsed = loops([5, 7, 8, 9], count)
        four = 4 * count / elapsed
        line("line pace: four clients / one", four / single, "", "goal >= 0.95")
    finally:
        gateway.terminate()
        gateway.wait()
        sim.terminate()
        sim.wait()


def loops(addresses, count=COUNT):
    """Each client's loop time, and the time from their common start to the
    last one's end."""
    start = time.time() + 2.0  # every interpreter started and linked by then
    clients = [subprocess.Popen([PEER_PYTHON, "-c", LOOP, str(a), str(count), repr(start)],
                                stdout=subprocess.PIPE, text=True)
               for a in addresses]
    outputs = [c.communicate()[0].split() for c in clients]
    if any(c.returncode != 0 for c in clients):
        raise RuntimeError("a pyvisa-py client failed")
    return [float(o[0]) for o in outputs], max(float(o[1]) for o in outputs) - start


def srq_latency_ms(sim, core_port, load=()):
    listener = brut.Ecouteur()
    listener.start()
    client = brut.Client(core_port)
    _, lid, _ = client.creer_lien(b"gpib0,5")
    client.ecouter_srq(lid, listener, b"h")
    clients = [subprocess.Popen([PEER_PYTHON, "-c", LOOP, str(a), str(COUNT * 10), "0"],
                                stdout=subprocess.DEVNULL) for a in load]
    samples = []
    try:
        time.sleep(1.0 if load else 0.0)
        for _ in range(15):
            time.sleep(0.137)  # lands anywhere in the poll period
            listener.recu.clear()
            start = time.perf_counter()
            sim.send_signal(signal.SIGUSR1)  # instrument 5 asks for service
            if not listener.recu.wait(5):
                raise RuntimeError("no SRQ callback")
            samples.append((time.perf_counter() - start) * 1000.0)
            time.sleep(0.2)  # the poll has cleared the request
    finally:
        for c in clients:
            c.kill()
            c.wait()
        client.fermer()
    return samples


def main():
    build = sys.argv[1]
    if not port_mapper() and os.geteuid() != 0:
        print("passerelle: no port mapper and not root, skipped", file=sys.stderr)
        return
    direct = direct_ms(build)
    sim, device = start_board(build)
    command = [os.path.join(build, "testcarte-passerelle"), "--port", device, "--srq-ms", str(PERIOD_MS)]
    if not port_mapper():
        command.append("--portmap")
    gateway = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        ports = re.search(r"vxi11 (\d+)", gateway.stdout.readline())
        core_port = int(ports.group(1))
        [one], _ = loops([5])
        through = one * 1000.0 / COUNT
        line("gateway: pyvisa-py query, per query", through, "ms", "")
        line("direct: testcarte-cli bench, per query", direct, "ms", "on the same board")
        line("gateway / direct", through / direct, "",
             "the board at once: the clients' own stacks (see line pace)")
        lxi = subprocess.run(["lxi", "benchmark", "-a", "127.0.0.1", "-c", str(COUNT)],
                             stdout=subprocess.PIPE, text=True, timeout=120).stdout
        rate = re.search(r"Result: ([\d.]+)", lxi)
        line("lxi benchmark on inst0", float(rate.group(1)) if rate else 0.0, "/s", "the gateway alone")
        single = COUNT / one
        _, elapsed = loops([5, 7, 8, 9])
        four = 4 * COUNT / elapsed
        line("one client: queries per second", single, "/s", "")
        line("four clients: queries per second, total", four, "/s", "")
        line("four clients / one", four / single, "",
             "the board at once: four Python clients on the cores (see line pace)")
        samples = srq_latency_ms(sim, core_port)
        goal = PERIOD_MS + 120
        line("SRQ idle: request to callback, median", statistics.median(samples), "ms", "")
        line("SRQ idle: request to callback, max", max(samples), "ms", f"goal <= {goal} ms")
        samples = srq_latency_ms(sim, core_port, load=(7, 8, 9))
        exchange = through
        line("SRQ under load: request to callback, median", statistics.median(samples), "ms",
             "three clients querying meanwhile")
        line("SRQ under load: request to callback, max", max(samples), "ms",
             f"goal <= {goal + exchange:.0f} ms")
    finally:
        gateway.terminate()
        gateway.wait()
        sim.terminate()
        sim.wait()
    at_line_pace(build)


if __name__ == "__main__":
    main()
