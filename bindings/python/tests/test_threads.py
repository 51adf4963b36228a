"""Threads drive several PLCs at once: a call releases the interpreter lock
while it waits."""

import asyncio
import threading
import time

import ravodur


def test_a_waiting_call_lets_other_threads_run():
    # The slow PLC answers after 3 s. While a thread waits for it, this
    # thread must be able to run Python and finish a call of its own; were
    # the lock held, it could run nothing until the slow reply came.
    with ravodur.Simulator(delay_ms=3000) as slow, ravodur.Simulator() as fast, \
            ravodur.Client("127.0.0.1", slow.port, timeout=10) as slow_plc, \
            ravodur.Client("127.0.0.1", fast.port) as fast_plc:
        fast_done = threading.Event()
        seen = []

        def read_slow():
            slow_plc.read_words("D0", 1)
            seen.append(fast_done.is_set())

        waiter = threading.Thread(target=read_slow)
        waiter.start()
        while slow.requests == 0:
            time.sleep(0.001)
        fast.set_word("D", 0, 5)
        assert fast_plc.read_words("D0", 1) == [5]
        fast_done.set()
        waiter.join()
        assert seen == [True]


def test_many_threads_many_plcs_and_one_shared_client():
    with ravodur.Simulator(plcs=4) as sim:
        errors = []

        def work(plc_index, client):
            try:
                for i in range(200):
                    client.write_words(f"D{plc_index * 10}", [plc_index, i])
                    assert client.read_words(f"D{plc_index * 10}", 2) == [plc_index, i]
            except Exception as e:  # reported below
                errors.append(e)

        own = [ravodur.Client("127.0.0.1", sim.port_of(i)) for i in range(4)]
        shared = ravodur.Client("127.0.0.1", sim.port_of(0))
        threads = [threading.Thread(target=work, args=(i, own[i])) for i in range(4)]
        # Four threads on one client: calls are serialised, areas distinct.
        threads += [threading.Thread(target=work, args=(i + 4, shared)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == []
        assert [sim.word("D", i * 10, plc=i) for i in range(4)] == [0, 1, 2, 3]
        assert shared.statistics()["requests"] == 4 * 2 * 200


def test_asyncio_to_thread():
    async def main(ports):
        async def one(port):
            with ravodur.Client("127.0.0.1", port) as plc:
                return await asyncio.to_thread(plc.read_words, "D0", 1)
        return await asyncio.gather(*(one(p) for p in ports))

    with ravodur.Simulator(plcs=3) as sim:
        for i in range(3):
            sim.set_word("D", 0, 10 + i, plc=i)
        assert asyncio.run(main([sim.port_of(i) for i in range(3)])) == [[10], [11], [12]]
