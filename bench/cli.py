#!/usr/bin/env python3
"""testcarte-cli against its peers, side by side in one run.

bench/cli.py BUILD_DIR prints lines "name | value | unit | floor or target",
as testcarte-bench does. Every figure is taken against the emulated board
(testcarte-sim) on a pseudo-terminal:

- the one-shot query "*IDN?" to address 5, wall time from process start to
  exit, for testcarte-cli, a short pyserial script and pyvisa with pyvisa-py;
- the round trip of the bench command;
- the self-test's total time against the sum of its pauses and waits.
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

GAP_MS = 5.0  # the link's gathering gap
QUESTION_PAUSE_MS = 10.0
RUNS = 21
# Debian's interpreter, where python3-serial and python3-pyvisa-py install.
PEER_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

PYSERIAL = r"""
import sys, time, serial
port = serial.Serial(sys.argv[1], 115200, timeout=2)
port.write(b'output(5,"*IDN?")\n\r')
time.sleep(0.010)
port.write(b'enter(5)\n\r')
reply = port.read(1)
port.timeout = 0.005
while True:
    more = port.read(256)
    if not more:
        break
    reply += more
print(reply.decode('latin-1').strip())
"""

PYVISA = r"""
import sys, time, pyvisa
rm = pyvisa.ResourceManager('@py')
inst = rm.open_resource('ASRL' + sys.argv[1] + '::INSTR', baud_rate=115200,
                        write_termination='\n\r', read_termination='\r\n', timeout=2000)
inst.write('output(5,"*IDN?")')
time.sleep(0.010)
print(inst.query('enter(5)').strip())
"""


def line(name, value, unit, reference):
    print(f"{name:<44} | {value:10.2f} | {unit:<4} | {reference}", flush=True)


def wall_ms(command):
    start = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    elapsed = (time.perf_counter() - start) * 1000.0
    if done.returncode != 0 or b"TESTCARTE" not in done.stdout:
        raise RuntimeError(f"{command[0]} failed: {done.stderr.decode(errors='replace')}")
    return elapsed


def median_ms(command):
    wall_ms(command)  # warms the caches
    return statistics.median(wall_ms(command) for _ in range(RUNS))


def start_board(build, folder):
    link = os.path.join(folder, "carte")
    sim = subprocess.Popen([os.path.join(build, "testcarte-sim"), "--link", link,
                            "--instrument", "5", "--accuse-sonde", "OK", "--err4-ms", "0"],
                           stdout=subprocess.DEVNULL)
    for _ in range(100):
        if os.path.exists(link):
            return sim, os.path.realpath(link)
        time.sleep(0.05)
    raise RuntimeError("testcarte-sim did not start")


def peers(cli, device):
    floor = QUESTION_PAUSE_MS + GAP_MS
    ours = median_ms([cli, "--port", device, "query", "5", "*IDN?"])
    pyserial = median_ms([PEER_PYTHON, "-c", PYSERIAL, device])
    line("one-shot query: testcarte-cli", ours, "ms",
         f"floor {floor:.0f} ms, target < {floor + 15:.0f}; {ours / pyserial:.2f} of pyserial, target < 0.50")
    line("one-shot query: pyserial script", pyserial, "ms", "peer")
    try:
        pyvisa_ms = median_ms([PEER_PYTHON, "-c", PYVISA, device])
        line("one-shot query: pyvisa-py", pyvisa_ms, "ms",
             f"peer; testcarte-cli at {ours / pyvisa_ms:.2f} of it")
    except RuntimeError as error:
        print(f"one-shot query: pyvisa-py unavailable ({error})", file=sys.stderr)


def round_trip(cli, device):
    done = subprocess.run([cli, "--json", "--port", device, "bench", "5", "--count", "200"],
                          stdout=subprocess.PIPE, check=True)
    result = json.loads(done.stdout)
    line("bench: round trip p50", result["p50_ms"], "ms",
         f"gap {GAP_MS:.0f} ms + board, target < {GAP_MS + 1:.0f}")
    line("bench: round trip p99", result["p99_ms"], "ms", "")
    line("bench: queries per second", result["rate"], "/s", "10 ms pause each")


def self_test(cli, device):
    # Pauses: the scan's 100 ms, 1000 ms at the board's own address 0, 10 ms
    # for each probe (one at the instrument, which answers the empty output,
    # two at each of the 29 empty addresses), 50 ms after the restore; 100 ms
    # in the status of the one instrument. Waits without a pause before them:
    # the report at start and after the scan, four relays and SRQ?, one
    # gathering gap each.
    probes = 1 + 29 * 2
    floor = 100 + 1000 + probes * 10 + 50 + 100 + 7 * GAP_MS
    start = time.perf_counter()
    done = subprocess.run([cli, "--json", "--port", device, "test"], stdout=subprocess.PIPE,
                          check=False)
    elapsed = (time.perf_counter() - start) * 1000.0
    steps = json.loads(done.stdout)["steps"]
    inside = sum(step["time"] for step in steps) * 1000.0
    line("test: total, process start to exit", elapsed, "ms",
         f"floor {floor:.0f} ms, ratio {elapsed / floor:.3f}, target 1.10")
    line("test: the seven steps", inside, "ms", f"ratio {inside / floor:.3f}")


def main():
    build = sys.argv[1]
    cli = os.path.join(build, "testcarte-cli")
    with tempfile.TemporaryDirectory() as folder:
        sim, device = start_board(build, folder)
        try:
            peers(cli, device)
            round_trip(cli, device)
            self_test(cli, device)
        finally:
            sim.terminate()
            sim.wait()


if __name__ == "__main__":
    main()
