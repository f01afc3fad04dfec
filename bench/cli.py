#!/usr/bin/env python3
"""testcarte-cli against its peers, side by side in one run.

bench/cli.py BUILD_DIR [one-shot] prints lines "name | value | unit | floor or target",
as testcarte-bench does. Every figure is taken against the emulated board
(testcarte-sim) on a pseudo-terminal:

- the one-shot query "*IDN?" to address 5, wall time from process start to
  exit, for testcarte-cli, the smallest pyserial script (open, write, read
  to the line end, close; no fixed sleep) and pyvisa with pyvisa-py,
  on boards that end their lines CR LF, LF CR and CR alone;
- the round trip of the bench command against the time its bytes take on
  the line at 115200 baud (goal: within 1 ms of it);
- the self-test's total time against the sum of its pauses and waits;
- releve at 10 readings a second for 30 s: how far each reading starts from
  its slot and the memory at the start and the end, beside the shell loop
  it replaces (one testcarte-cli query, then a sleep of the period).
"""

import datetime
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

QUESTION_PAUSE_MS = 10.0
# One byte on the line: a start bit, 8 data bits, a stop bit at 115200 baud.
BYTE_MS = 10 * 1000.0 / 115200
# One round trip of the bench command: output(, the SRQ? that settles it and
# its answer, enter( and the identity with its line end.
ROUND_TRIP_BYTES = (len(b'output(5,"*IDN?")\n\r') + len(b"SRQ?\n\r") + len(b"0\r\n")
                    + len(b"enter(5)\n\r") + len(b"TESTCARTE,INSTRUMENT EMULE,0,1.0\r\n"))
RUNS = 21
# Debian's interpreter, where python3-serial and python3-pyvisa-py install.
PEER_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

PYSERIAL = r"""
import sys, serial
port = serial.Serial(sys.argv[1], 115200, timeout=2)
port.write(b'output(5,"*IDN?")\n\renter(5)\n\r')
print(port.read_until(sys.argv[2].encode()).decode('latin-1').strip())
port.close()
"""

PYVISA = r"""
import sys, pyvisa
rm = pyvisa.ResourceManager('@py')
inst = rm.open_resource('ASRL' + sys.argv[1] + '::INSTR', baud_rate=115200,
                        write_termination='\n\r', read_termination='\r\n', timeout=2000)
inst.write('output(5,"*IDN?")')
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


def paired_medians(ours, peer):
    """Both commands' medians, their runs taken in turn: a load that comes and
    goes on the machine weighs on both alike."""
    wall_ms(ours)
    wall_ms(peer)
    mine, theirs = [], []
    for _ in range(RUNS):
        mine.append(wall_ms(ours))
        theirs.append(wall_ms(peer))
    return statistics.median(mine), statistics.median(theirs)


def start_board(build, folder, line_end="crlf"):
    link = os.path.join(folder, "carte-" + line_end)
    sim = subprocess.Popen([os.path.join(build, "testcarte-sim"), "--link", link,
                            "--instrument", "5", "--accuse-sonde", "OK", "--err4-ms", "0",
                            "--fin-de-ligne", line_end],
                           stdout=subprocess.DEVNULL)
    for _ in range(100):
        if os.path.exists(link):
            return sim, os.path.realpath(link)
        time.sleep(0.05)
    raise RuntimeError("testcarte-sim did not start")


def peers(cli, device, line_end):
    # The script reads up to LF, or up to CR on a board that sends no LF.
    ours, pyserial = paired_medians(
        [cli, "--port", device, "query", "5", "*IDN?"],
        [PEER_PYTHON, "-c", PYSERIAL, device, "\r" if line_end == "cr" else "\n"])
    line(f"one-shot query ({line_end}): testcarte-cli", ours, "ms",
         f"{ours / pyserial:.2f} of pyserial, target < 0.50")
    line(f"one-shot query ({line_end}): pyserial script", pyserial, "ms", "peer")
    if line_end != "crlf":
        return
    try:
        pyvisa_ms = median_ms([PEER_PYTHON, "-c", PYVISA, device])
        line("one-shot query: pyvisa-py", pyvisa_ms, "ms",
             f"peer; testcarte-cli at {ours / pyvisa_ms:.2f} of it")
    except RuntimeError as error:
        print(f"one-shot query: pyvisa-py unavailable ({error})", file=sys.stderr)


def lock_file_ms():
    """What the serial port's lock file costs on this machine: Qt creates it in
    /var/lock and syncs it to disk before the device opens (a tmpfs on most
    systems, where the sync is free); the pyserial script takes no such lock."""
    folder = "/var/lock" if os.access("/var/lock", os.W_OK) else tempfile.gettempdir()
    path = os.path.join(folder, f"LCK..testcarte-bench-{os.getpid()}")
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644)
        os.write(fd, b"0\ntestcarte-cli\n")
        os.fdatasync(fd)
        os.close(fd)
        os.unlink(path)
        times.append((time.perf_counter() - start) * 1000.0)
    return statistics.median(times)


def round_trip(cli, device):
    done = subprocess.run([cli, "--json", "--port", device, "bench", "5", "--count", "200"],
                          stdout=subprocess.PIPE, check=True)
    result = json.loads(done.stdout)
    on_the_line = ROUND_TRIP_BYTES * BYTE_MS
    line("bench: round trip p50", result["p50_ms"], "ms",
         f"{ROUND_TRIP_BYTES} bytes take {on_the_line:.2f} ms on the line, target < {on_the_line + 1:.2f}")
    line("bench: round trip p99", result["p99_ms"], "ms", "")
    line("bench: queries per second", result["rate"], "/s", "")


def self_test(cli, device):
    # Every probe, relay and report is taken as soon as its line has come;
    # what is left is the status's 100 ms pause and the board's own pace.
    start = time.perf_counter()
    done = subprocess.run([cli, "--json", "--port", device, "test"], stdout=subprocess.PIPE,
                          check=False)
    elapsed = (time.perf_counter() - start) * 1000.0
    steps = json.loads(done.stdout)["steps"]
    inside = sum(step["time"] for step in steps) * 1000.0
    line("test: total, process start to exit", elapsed, "ms", "no pause but the status's 100 ms")
    line("test: the seven steps", inside, "ms", "")


def rss_kb(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for row in status:
            if row.startswith("VmRSS:"):
                return int(row.split()[1])
    return 0


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, round(q * len(ordered)) - 1))]


def releve(cli, device):
    period_ms, count = 100, 300
    process = subprocess.Popen([cli, "--json", "--port", device, "releve", "--periode",
                                f"{period_ms}ms", "--nombre", str(count), "5", "READ?"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    rows, memory, missed = [], [], 0
    for text in process.stdout:
        row = json.loads(text)
        if "horodatage" not in row:
            missed = row.get("series", [{}])[0].get("manquees", 0)
            continue
        rows.append(row)
        if len(rows) in (20, count - 10):
            memory.append(rss_kb(process.pid))
    process.wait()
    start = datetime.datetime.fromisoformat(rows[0]["horodatage"].replace("Z", "+00:00"))
    # Each reading takes the latest slot due: how far it starts after it.
    lateness = []
    for row in rows:
        moment = datetime.datetime.fromisoformat(row["horodatage"].replace("Z", "+00:00"))
        lateness.append((moment - start).total_seconds() * 1000.0 % period_ms)
    # The loop it replaces: a query, then the period's sleep, the drift piling up.
    loops = 20
    begin = time.perf_counter()
    for _ in range(loops):
        wall_ms([cli, "--port", device, "query", "5", "*IDN?"])
        time.sleep(period_ms / 1000.0)
    loop_drift = ((time.perf_counter() - begin) * 1000.0 - loops * period_ms) / loops
    line("releve 10/s: start after its slot, p50", percentile(lateness, 0.50), "ms",
         "no drift: the schedule is start + k periods")
    line("releve 10/s: start after its slot, p99", percentile(lateness, 0.99), "ms", "")
    line("releve 10/s: slots missed", missed, "", f"of {count + missed}")
    line("shell loop of query and sleep: drift", loop_drift, "ms",
         f"a reading; {loop_drift * count / 1000.0:.1f} s over {count}, releve none")
    line("releve: RSS after 20 readings", memory[0] / 1024.0, "MiB", "")
    line(f"releve: RSS after {count - 10} readings", memory[1] / 1024.0, "MiB",
         f"{(memory[1] - memory[0]) / 1024.0:+.2f} MiB, target: flat")


def main():
    build = sys.argv[1]
    # "one-shot": the one-shot query beside its peers, nothing else.
    only_peers = sys.argv[2:] == ["one-shot"]
    cli = os.path.join(build, "testcarte-cli")
    line("one-shot query: the port's lock file", lock_file_ms(), "ms",
         "within testcarte-cli's figures, for comparison")
    with tempfile.TemporaryDirectory() as folder:
        for line_end in ("crlf", "lfcr", "cr"):
            sim, device = start_board(build, folder, line_end)
            try:
                peers(cli, device, line_end)
                if line_end == "crlf" and not only_peers:
                    round_trip(cli, device)
                    self_test(cli, device)
                    releve(cli, device)
            finally:
                sim.terminate()
                sim.wait()


if __name__ == "__main__":
    main()
