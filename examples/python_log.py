#!/usr/bin/env python3
"""Polls a few PLC addresses and prints one CSV row per poll.

    python3 examples/python_log.py --plc 192.0.2.10:5000 D100 D200:2 M0:bits:8
    python3 examples/python_log.py --sim D100 --polls 3      # against a simulator

An address is read as one word; ADDRESS:N reads N words, ADDRESS:bits:N N bit
points. A failed poll prints its error in the last column and logging goes on.
"""

import argparse
import csv
import sys
import time
from datetime import datetime, timezone

import ravodur


def parse_area(text):
    parts = text.split(":")
    if len(parts) == 1:
        return parts[0], "words", 1
    if len(parts) == 2:
        return parts[0], "words", int(parts[1])
    if len(parts) == 3 and parts[1] == "bits":
        return parts[0], "bits", int(parts[2])
    raise argparse.ArgumentTypeError(f"not ADDRESS, ADDRESS:N or ADDRESS:bits:N: {text}")


def header(areas):
    names = ["time"]
    for address, _, count in areas:
        names += [address] if count == 1 else [f"{address}+{i}" for i in range(count)]
    return names + ["error"]


def poll(plc, areas):
    values = []
    for address, kind, count in areas:
        read = plc.read_bits if kind == "bits" else plc.read_words
        values += [int(v) for v in read(address, count)]
    return values


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("areas", nargs="+", type=parse_area, metavar="ADDRESS")
    p.add_argument("--plc", default="127.0.0.1:5000", help="HOST:PORT (default %(default)s)")
    p.add_argument("--frame", default="3E", choices=["1E", "3E", "4E"])
    p.add_argument("--interval", type=float, default=1.0, help="seconds between polls")
    p.add_argument("--polls", type=int, default=0, help="stop after this many (0: never)")
    p.add_argument("--sim", action="store_true", help="poll an in-process simulator instead")
    args = p.parse_args()

    sim = None
    host, _, port = args.plc.rpartition(":")
    if args.sim:
        sim = ravodur.Simulator(frame=args.frame)
        sim.start()
        host, port = sim.host, sim.port
    out = csv.writer(sys.stdout)
    out.writerow(header(args.areas))
    n = 0
    try:
        with ravodur.Client(host, int(port), frame=args.frame) as plc:
            while args.polls == 0 or n < args.polls:
                if sim:
                    sim.set_word("D", 100, n)  # something that moves
                stamp = datetime.now(timezone.utc).isoformat(timespec="milliseconds")
                try:
                    out.writerow([stamp] + poll(plc, args.areas) + [""])
                except ravodur.PlcError as e:
                    out.writerow([stamp] + [""] * (len(header(args.areas)) - 2) + [e])
                sys.stdout.flush()
                n += 1
                if args.polls == 0 or n < args.polls:
                    time.sleep(args.interval)
    except KeyboardInterrupt:
        pass
    finally:
        if sim:
            sim.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
