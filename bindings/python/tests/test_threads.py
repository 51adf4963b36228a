"""Threads drive several PLCs at once: a call releases the interpreter lock
while it waits."""

import asyncio
import socket
import threading

import ravodur


def test_a_waiting_call_lets_other_threads_run(sim):
    # The reply has to pass through Python code on this thread (a UDP relay
    # to the simulator) while another thread's call waits for it: were the
    # interpreter lock held during the wait, the relay could not run and the
    # call would time out.
    sim.set_word("D", 0, 77)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as relay, \
            socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as upstream:
        relay.bind(("127.0.0.1", 0))
        relay.settimeout(10)
        upstream.settimeout(10)
        result = []
        with ravodur.Client("127.0.0.1", relay.getsockname()[1], timeout=10) as plc:
            waiter = threading.Thread(target=lambda: result.append(plc.read_words("D0", 1)))
            waiter.start()
            request, client = relay.recvfrom(4096)
            upstream.sendto(request, ("127.0.0.1", sim.port))
            relay.sendto(upstream.recv(4096), client)
            waiter.join()
    assert result == [[77]]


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
