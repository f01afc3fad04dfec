#!/usr/bin/python3
"""A board written apart from the emulator, on a pseudo-terminal: the
behaviours real boards and instruments have that a session must survive.

Usage: carte_pty.py [options]; prints the terminal's path on its first line,
then serves until SIGTERM.
  --fin crlf|lfcr|cr|lf   the board's line end (crlf by default)
  --deux-messages MS      an instrument query holding ";*OPC?" answers its
                          reply, then "1" MS ms later, both within enter(
  --bruit N               a noise byte 0xFF before the answer to the N-th
                          "SRQ?" (counted from 1); repeatable
  --titre TEXTE           a title line before the report's address line
  --apres-srq TEXTE       a line of the report after its SRQ line
  --timeout S             the board's time-out (3 by default)
Instruments answer at 5 (identity to IDN, "+5.0" otherwise) and 7 ("+7.0").
"""

import argparse
import os
import pty
import re
import select
import signal
import sys
import termios
import time
import tty

FINS = {"crlf": b"\r\n", "lfcr": b"\n\r", "cr": b"\r", "lf": b"\n"}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--fin", default="crlf", choices=FINS)
    p.add_argument("--deux-messages", type=int, default=-1)
    p.add_argument("--bruit", type=int, action="append", default=[])
    p.add_argument("--titre", default="")
    p.add_argument("--apres-srq", default="")
    p.add_argument("--timeout", type=int, default=3)
    o = p.parse_args()
    fin = FINS[o.fin]

    maitre, esclave = pty.openpty()
    tty.setraw(esclave)
    attrs = termios.tcgetattr(esclave)
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(esclave, termios.TCSANOW, attrs)
    print(os.ttyname(esclave), flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

    timeout = o.timeout
    questions = {}
    srq_vus = 0

    def envoyer(octets):
        os.write(maitre, octets)

    def ligne(texte):
        envoyer(texte.encode("latin-1") + fin)

    def rapport():
        lignes = []
        if o.titre:
            lignes.append(o.titre)
        lignes += ["Interface GPIB address:........... 0",
                   "Timeout setting:.................. %d" % timeout,
                   "SRQ line:......................... 0"]
        if o.apres_srq:
            lignes.append(o.apres_srq)
        for l in lignes:
            ligne(l)

    def traiter(cmd):
        nonlocal timeout, srq_vus
        if cmd == "config":
            rapport()
            return
        if cmd == "SRQ?":
            srq_vus += 1
            if srq_vus in o.bruit:
                envoyer(b"\xff")
            ligne("0")
            return
        if cmd in ("clear", "dclear"):
            return
        m = re.fullmatch(r"timeout\((\d+)\)", cmd)
        if m:
            s = int(m.group(1))
            if 1 <= s <= 60:
                timeout = s
                ligne("Timeout = %d S" % s)
            else:
                ligne("Err5")
            return
        m = re.fullmatch(r"(output|enter|status|local|reset)\((\d+)(?:,\"(.*)\")?\)", cmd, re.S)
        if not m:
            ligne("Err1")
            return
        verbe, adr, texte = m.group(1), int(m.group(2)), m.group(3)
        if verbe in ("local", "reset"):
            return
        if adr not in (5, 7):
            time.sleep(0.05)
            ligne("Err4")
            return
        if verbe == "output":
            questions[adr] = texte or ""
            return
        if verbe == "status":
            questions[adr] = "\x00status"
            return
        q = questions.pop(adr, "")
        if q == "\x00status":
            ligne("$01")
        elif "IDN" in q.upper():
            ligne("TESTCARTE,MODELE PTY,%d,1.0" % adr)
        else:
            ligne("+%d.0" % adr)
        if "*OPC?" in q.upper() and o.deux_messages >= 0:
            time.sleep(o.deux_messages / 1000.0)
            ligne("1")

    tampon = b""
    while True:
        try:
            pret, _, _ = select.select([maitre], [], [], 1.0)
        except InterruptedError:
            continue
        if not pret:
            continue
        try:
            octets = os.read(maitre, 4096)
        except OSError:
            time.sleep(0.05)
            continue
        tampon += octets
        while True:
            # Commands end with LF CR; local( and reset( at their parenthesis.
            m = re.match(rb"[\r\n]*((?:local|reset)\(\d+\))", tampon)
            if m:
                tampon = tampon[m.end():]
                traiter(m.group(1).decode("latin-1"))
                continue
            i = tampon.find(b"\n")
            if i < 0:
                break
            cmd = tampon[:i].strip(b"\r\n").decode("latin-1")
            tampon = tampon[i + 1:]
            if cmd:
                traiter(cmd)


if __name__ == "__main__":
    main()
