#!/usr/bin/env python3
"""Polls many PLCs from one asyncio loop and prints one CSV row per PLC and poll.

    python3 examples/python_aio_poll.py --plc 192.0.2.10:5000 --plc 192.0.2.11:5000 D100 D200:2
    python3 examples/python_aio_poll.py --sim 100 --polls 3 D100   # 100 simulated PLCs

An address is read as one word, ADDRESS:N as N words. Every PLC is polled at
the same moments, all at once; a PLC that fails prints its error in the last
column and the others go on. No thread waits for a reply: the loop watches
every client's socket.
"""

import argparse
import asyncio
import csv
import sys
from datetime import datetime, timezone

import ravodur
import ravodur.aio


def parse_area(text):
    address, _, count = text.partition(":")
    try:
        return address, int(count or 1)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not ADDRESS or ADDRESS:N: {text}") from None


def header(areas):
    names = ["time", "plc"]
    for address, count in areas:
        names += [address] if count == 1 else [f"{address}+{i}" for i in range(count)]
    return names + ["error"]


async def poll(plc, areas):
    values = []
    for address, count in areas:
        values += await plc.read_words(address, count)
    return values


async def run(args, plcs, out):
    width = sum(count for _, count in args.areas)
    clients = [ravodur.aio.Client(host, port, frame=args.frame, timeout=args.timeout)
               for host, port in plcs]
    n = 0
    try:
        while args.polls == 0 or n < args.polls:
            due = asyncio.get_running_loop().time() + args.interval
            stamp = datetime.now(timezone.utc).isoformat(timespec="milliseconds")
            results = await asyncio.gather(*(poll(c, args.areas) for c in clients),
                                           return_exceptions=True)
            for (host, port), result in zip(plcs, results):
                if isinstance(result, ravodur.PlcError):
                    out.writerow([stamp, f"{host}:{port}"] + [""] * width + [result])
                elif isinstance(result, BaseException):
                    raise result
                else:
                    out.writerow([stamp, f"{host}:{port}"] + result + [""])
            sys.stdout.flush()
            n += 1
            if args.polls == 0 or n < args.polls:
                await asyncio.sleep(max(0.0, due - asyncio.get_running_loop().time()))
    finally:
        for c in clients:
            c.close()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("areas", nargs="+", type=parse_area, metavar="ADDRESS")
    p.add_argument("--plc", action="append", default=[], help="HOST:PORT, once per PLC")
    p.add_argument("--sim", type=int, default=0, metavar="N",
                   help="poll N in-process simulated PLCs instead")
    p.add_argument("--frame", default="3E", choices=["1E", "3E", "4E"])
    p.add_argument("--timeout", type=float, default=1.0, help="seconds a read waits")
    p.add_argument("--interval", type=float, default=1.0, help="seconds between polls")
    p.add_argument("--polls", type=int, default=0, help="stop after this many (0: never)")
    args = p.parse_args()
    if not args.plc and not args.sim:
        p.error("name a PLC (--plc HOST:PORT) or --sim N")

    sim = None
    plcs = []
    for text in args.plc:
        host, _, port = text.rpartition(":")
        plcs.append((host, int(port)))
    if args.sim:
        sim = ravodur.Simulator(frame=args.frame, plcs=args.sim)
        sim.start()
        for i in range(args.sim):
            for address, count in args.areas:
                # Each simulated PLC's words hold its number, so rows show who answered.
                if address.startswith("D") and address[1:].isdigit():
                    for k in range(count):
                        sim.set_word("D", int(address[1:]) + k, i, plc=i)
            plcs.append((sim.host, sim.port_of(i)))
    out = csv.writer(sys.stdout)
    out.writerow(header(args.areas))
    try:
        asyncio.run(run(args, plcs, out))
    except KeyboardInterrupt:
        pass
    finally:
        if sim:
            sim.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
