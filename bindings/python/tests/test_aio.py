"""ravodur.aio.Client on one event loop: many PLCs at once, 4E calls in
flight together, cancellation that leaves the client fit for the next call,
duplicated replies that never become data, and the blocking client's
results and exceptions."""

import asyncio
import errno
import inspect
import select
import socket
import threading
import time

import pytest

import ravodur
import ravodur.aio

try:
    import uvloop
except ImportError:
    uvloop = None


# Every test runs on the default loop, and on uvloop where it is installed.
@pytest.fixture(params=["asyncio", pytest.param("uvloop", marks=pytest.mark.skipif(
    uvloop is None, reason="uvloop is not installed"))])
def loop_kind(request):
    return request.param


@pytest.fixture
def event_loop(loop_kind):
    loop = uvloop.new_event_loop() if loop_kind == "uvloop" else asyncio.new_event_loop()
    yield loop
    loop.close()


pytestmark = pytest.mark.usefixtures("loop_kind")


WIRES = [(f, t) for f in ("1E", "3E", "4E") for t in ("udp", "tcp")]


def test_it_has_every_call_of_the_blocking_client():
    calls = {n for n in dir(ravodur.Client) if not n.startswith("_")}
    missing = {n for n in calls if not hasattr(ravodur.aio.Client, n)}
    assert missing == set()
    waits = {n for n in calls
             if callable(getattr(ravodur.Client, n))} - {"close", "statistics", "named"}
    assert {n for n in waits
            if not inspect.iscoroutinefunction(getattr(ravodur.aio.Client, n))} == set()


@pytest.mark.asyncio
async def test_a_named_plc_comes_from_the_file(tmp_path):
    with ravodur.Simulator(frame="4E", transport="tcp") as sim, \
            ravodur.Simulator(frame="3E", transport="tcp", password="sec1") as locked:
        plcs = tmp_path / "plcs.toml"
        plcs.write_text(f'[[plc]]\nname = "press1"\nport = {sim.port}\nframe = "4E"\n'
                        'transport = "tcp"\ntimeout_ms = 250\n'
                        f'[[plc]]\nname = "locked"\nport = {locked.port}\ntransport = "tcp"\n'
                        'password = "sec1"\n')
        plcs.chmod(0o600)
        async with ravodur.aio.Client.named("press1", plcs) as plc:
            assert (plc.frame, plc.transport, plc.timeout) == ("4E", "tcp", 0.25)
            await plc.write_words("D3", [7])
            assert await plc.read_words("D3", 1) == [7]
        # The file's password unlocks, and is shown nowhere.
        async with ravodur.aio.Client.named("locked", plcs) as plc:
            await plc.write_words("D3", [8])
            assert await plc.read_words("D3", 1) == [8]
            assert "sec1" not in repr(plc)


# The simulator with a password refuses every request of a socket or
# connection that has not unlocked (end code C201): each read here passes
# only after an unlock on the link it went out on.
@pytest.mark.asyncio
@pytest.mark.parametrize("frame,transport", [("3E", "tcp"), ("4E", "udp"), ("4E", "tcp")])
async def test_a_password_unlocks_every_new_socket_or_connection(frame, transport):
    with ravodur.Simulator(frame=frame, transport=transport, password="Pw1z") as sim:
        options = dict(frame=frame, transport=transport, timeout=0.5)
        async with ravodur.aio.Client(sim.host, sim.port, **options) as plc:
            with pytest.raises(ravodur.PasswordError) as e:
                await plc.read_words("D3", 1)
            assert e.value.locked
        async with ravodur.aio.Client(sim.host, sim.port, password="Pw1z",
                                      **options) as plc:
            await plc.write_words("D3", [7])
            # Calls made together (4E: in flight at once) share one unlock.
            reads = await asyncio.gather(*(plc.read_words("D3", 1) for _ in range(4)))
            assert reads == [[7]] * 4
            assert plc.statistics()["requests"] == 1 + 1 + 4
            # A new socket or connection is unlocked again before its read.
            plc.close()
            assert await plc.read_words("D3", 1) == [7]
            assert plc.statistics()["requests"] == 6 + 2


# 3E over UDP sends from a pool of sockets, a socket used again only once
# quiet: each is unlocked at its first use, however the pool rotates.
@pytest.mark.asyncio
async def test_a_password_over_3e_udp_unlocks_each_socket_of_the_pool():
    with ravodur.Simulator(frame="3E", transport="udp", password="Pw1z") as sim:
        async with ravodur.aio.Client(sim.host, sim.port, frame="3E", transport="udp",
                                      password="Pw1z", timeout=2) as plc:
            for i in range(200):
                await plc.write_words(f"D{i % 20}", [i])
                assert await plc.read_words(f"D{i % 20}", 1) == [i]


@pytest.mark.asyncio
async def test_one_loop_polls_100_plcs_without_a_thread():
    with ravodur.Simulator(plcs=100) as sim:
        for p in range(100):
            sim.set_word("D", 0, 1000 + p, plc=p)
        threads = threading.active_count()
        clients = [ravodur.aio.Client("127.0.0.1", sim.port_of(p)) for p in range(100)]

        async def poll(p, plc):
            async with plc:
                await plc.write_words("D1", [p, p + 1])
                return [await plc.read_words("D0", 3) for _ in range(5)]

        polled = await asyncio.gather(*(poll(p, c) for p, c in enumerate(clients)))
        assert threading.active_count() == threads
        assert polled == [[[1000 + p, p, p + 1]] * 5 for p in range(100)]


@pytest.mark.parametrize("transport", ["udp", "tcp"])
@pytest.mark.asyncio
async def test_4e_calls_made_together_are_in_flight_together(transport):
    # The simulator answers late: all ten requests reach it before the first
    # reply leaves, which one request at a time could not do. Each reply
    # must find its own call (its serial number), whatever the order.
    with ravodur.Simulator(frame="4E", transport=transport, delay_ms=500) as sim:
        for i in range(10):
            sim.set_word("D", i, 500 + i)
        async with ravodur.aio.Client("127.0.0.1", sim.port, frame="4E", transport=transport,
                                      timeout=10) as plc:
            calls = [asyncio.ensure_future(plc.read_words(f"D{i}", 1)) for i in range(10)]
            while sim.requests < 10 and not any(c.done() for c in calls):
                await asyncio.sleep(0.01)
            assert not any(c.done() for c in calls)
            assert await asyncio.gather(*calls) == [[500 + i] for i in range(10)]
            assert await plc.read_words_many([("D3", 2), ("D0", 1)]) == [[503, 504], [500]]


# The simulator answers this late: past the cancellation, well inside the
# client's 10 s time-out. A cancellation that waited for the reply would
# take DELAY; one that did not ends well before it, even on a busy machine.
DELAY_MS = 3000
CANCEL_AFTER = 0.2
SOON = 2.0


@pytest.mark.parametrize("frame,transport", WIRES)
@pytest.mark.asyncio
async def test_cancelling_ends_the_wait_and_its_late_reply_is_never_taken(frame, transport):
    with ravodur.Simulator(frame=frame, transport=transport, delay_ms=DELAY_MS) as sim:
        sim.set_word("D", 0, 111)
        sim.set_word("D", 1, 222)
        async with ravodur.aio.Client("127.0.0.1", sim.port, frame=frame, transport=transport,
                                      timeout=10) as plc:
            start = time.monotonic()
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(plc.read_words("D0", 1), CANCEL_AFTER)
            assert time.monotonic() - start < SOON
            # Cancelled once its request has reached the simulator.
            sent = sim.requests
            task = asyncio.ensure_future(plc.read_words("D0", 1))
            deadline = time.monotonic() + 30
            while sim.requests == sent and not task.done() and time.monotonic() < deadline:
                await asyncio.sleep(0.01)
            assert sim.requests > sent
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            # The D0 replies come while D1's read waits: the same length, and
            # with no serial number in 1E and 3E they would pass for D1's.
            assert await plc.read_words("D1", 1) == [222]


@pytest.mark.parametrize("frame,transport", WIRES)
@pytest.mark.asyncio
async def test_a_duplicating_plc_gives_no_wrong_data(frame, transport):
    # Every reply comes again just before the next one: taken for the next
    # request's, it would give the other address's value as success.
    with ravodur.Simulator(frame=frame, transport=transport, duplicate_late=True) as sim:
        sim.set_word("D", 100, 1111)
        sim.set_word("D", 200, 2222)
        async with ravodur.aio.Client("127.0.0.1", sim.port, frame=frame,
                                      transport=transport) as plc:
            wrong = refused = 0

            async def read(address, expected):
                nonlocal wrong, refused
                try:
                    wrong += await plc.read_words(address, 1) != [expected]
                except ravodur.ProtocolError:
                    refused += 1

            for n in range(100):
                await read("D100", 1111) if n % 2 == 0 else await read("D200", 2222)
            await asyncio.gather(*(read("D100", 1111) if n % 2 == 0 else read("D200", 2222)
                                   for n in range(20)))
    assert wrong == 0
    # A stream without serial numbers refuses the read that meets a
    # duplicate (two different replies for one request), then starts the
    # next request on a new connection, trusted until it duplicates in turn:
    # here every second read. Datagrams never meet one.
    assert refused <= (60 if transport == "tcp" and frame != "4E" else 0)


CALLS = [
    # (write call and its arguments or None, read call, its arguments)
    (("write_words", "D10", [1, 2, 65535]), "read_words", ("D10", 3)),
    (("write_bits", "M5", [True, False, True]), "read_bits", ("M5", 3)),
    (("write_int32", "D20", [-70000, 70000]), "read_int32", ("D20", 2)),
    (("write_uint32", "D20", [4000000000]), "read_uint32", ("D20", 1)),
    (("write_int16", "D20", [-2]), "read_int16", ("D20", 1)),
    (("write_uint16", "D20", [9]), "read_uint16", ("D20", 1)),
    (("write_float", "D30", [1.5, -2.25]), "read_float", ("D30", 2)),
    (("write_double", "D30", [3.125]), "read_double", ("D30", 1)),
    (("write_text", "D40", "PUMP-7", 8), "read_text", ("D40", 8)),
    (("read_modify_write_word_bit", "D50.3", True), "read_word_bit", ("D50.3",)),
    (("write_random_words", {"D60": 6}, {"D62": 70000}), "read_random", (["D60"], ["D62"])),
    (("write_random_bits", {"M100": True}), "read_bits", ("M100", 1)),
    (("write_words", "D2000", list(range(2500))), "read_words", ("D2000", 2500)),
    (None, "read_blocks", ([("D10", 2)], [("M0", 1)])),
    (None, "read_words_many", ([("D10", 2), ("D20", 1)],)),
    (None, "cpu_model", ()),
]


@pytest.mark.parametrize("frame", ["3E", "4E"])
@pytest.mark.asyncio
async def test_calls_give_what_the_blocking_client_gives(frame):
    with ravodur.Simulator(frame=frame) as sim, \
            ravodur.Client("127.0.0.1", sim.port, frame=frame) as blocking:
        async with ravodur.aio.Client("127.0.0.1", sim.port, frame=frame) as plc:
            for write, read, args in CALLS:
                if write is not None:
                    assert await getattr(plc, write[0])(*write[1:]) is None
                got = await getattr(plc, read)(*args)
                expected = getattr(blocking, read)(*args)
                assert (read, repr(got)) == (read, repr(expected))
            await plc.remote_stop()
            assert sim.run_state() == "STOP"
            await plc.remote_run()
            assert sim.run_state() == "RUN"


@pytest.mark.asyncio
async def test_exceptions_are_the_blocking_clients():
    with ravodur.Simulator(end_code=0xC059) as sim:
        async with ravodur.aio.Client("127.0.0.1", sim.port) as plc:
            with pytest.raises(ravodur.EndCodeError) as caught:
                await plc.read_words("D0", 1)
            assert caught.value.end_code == 0xC059
            assert caught.value.error_info.command == 0x0401
    with ravodur.Simulator(drop_rate=1.0) as sim:
        async with ravodur.aio.Client("127.0.0.1", sim.port, timeout=0.05, retries=1) as plc:
            with pytest.raises(ravodur.ReplyTimeout):
                await plc.read_words("D0", 1)
            assert plc.statistics()["retries"] == 1
    with ravodur.Simulator(wrong_code=True) as sim:
        async with ravodur.aio.Client("127.0.0.1", sim.port) as plc:
            with pytest.raises(ravodur.ProtocolError):
                await plc.read_words("D0", 1)
    with ravodur.Simulator(transport="tcp") as sim:
        port = sim.port
    async with ravodur.aio.Client("127.0.0.1", port, transport="tcp") as plc:
        with pytest.raises(ravodur.ConnectionError) as caught:
            await plc.read_words("D0", 1)
        assert caught.value.errno != 0


@pytest.fixture
def unanswered_tcp_port():
    """A loopback port whose connects never complete, as a powered-off PLC
    behind a switch: the listener's queue (room for one) is full with a
    connection it never accepts, so the kernel drops further SYNs."""
    with socket.socket() as listener, socket.socket() as filler:
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        filler.setblocking(False)
        filler.connect_ex(listener.getsockname())
        assert select.select([], [filler], [], 10)[1], "the queue did not fill"
        yield listener.getsockname()[1]


@pytest.mark.asyncio
async def test_a_tcp_connect_goes_on_in_the_background(sim, unanswered_tcp_port):
    # While one client's connect hangs, another client's reads run on the
    # same loop; the connect ends at the time-out, as a ConnectionError.
    ended = []

    async def hanging():
        async with ravodur.aio.Client("127.0.0.1", unanswered_tcp_port, transport="tcp",
                                      timeout=2.0) as plc:
            with pytest.raises(ravodur.ConnectionError) as caught:
                await plc.read_words("D0", 1)
            assert caught.value.errno == errno.ETIMEDOUT
            ended.append("connect")

    async def reads():
        async with ravodur.aio.Client("127.0.0.1", sim.port) as plc:
            for _ in range(20):
                await plc.read_words("D0", 1)
        ended.append("reads")

    await asyncio.gather(hanging(), reads())
    assert ended == ["reads", "connect"]


@pytest.mark.asyncio
async def test_a_split_write_that_fails_says_how_much_it_wrote(sim):
    async with ravodur.aio.Client("127.0.0.1", sim.port) as plc:
        with pytest.raises(ravodur.EndCodeError) as caught:
            await plc.write_int32("D64000", [70000 + i for i in range(1000)])
    # 3E: 960 words a request; the second runs past D65535.
    assert caught.value.written == 480


@pytest.mark.asyncio
async def test_bad_arguments_are_refused_before_anything_is_sent(sim):
    async with ravodur.aio.Client("127.0.0.1", sim.port) as plc:
        for call, args, error in [
            ("read_words", ("Q0", 1), ValueError),
            ("read_words", ("D0", 0), ValueError),
            ("write_words", ("D0", [70000]), ValueError),
            ("write_words", ("D0", "12"), TypeError),
            ("read_words_many", ([("D0", 1), ("D0", 961)],), ValueError),
            ("write_text", ("D0", "too long", 2), ValueError),
        ]:
            with pytest.raises(error):
                await getattr(plc, call)(*args)
        assert sim.requests == 0


# The simulator holds a registration per connection or sending port, as a
# PLC does: a monitor read on a new one is refused unless registered again.
@pytest.mark.asyncio
@pytest.mark.parametrize("frame,transport", [("3E", "tcp"), ("4E", "udp")])
async def test_the_monitor_registration_is_made_again_on_a_new_link(frame, transport):
    with ravodur.Simulator(frame=frame, transport=transport) as sim:
        async with ravodur.aio.Client(sim.host, sim.port, frame=frame, transport=transport,
                                      timeout=0.5) as plc:
            await plc.write_words("D3", [7])
            await plc.register_monitor(["D3"])
            assert await plc.read_monitor() == ([7], [])
            requests = plc.statistics()["requests"]
            plc.close()
            assert await plc.read_monitor() == ([7], [])
            assert plc.statistics()["requests"] == requests + 2
            with pytest.raises(ValueError):
                await plc.register_monitor(["Q1"])
            assert await plc.read_monitor() == ([7], [])


# A monitor read waiting its turn when a new registration is made was
# planned for the old points: it ends with an error rather than read the new
# points under the old ones' names; a read after it reads the new points.
@pytest.mark.asyncio
@pytest.mark.parametrize("frame,transport", [("3E", "tcp"), ("4E", "tcp")])
async def test_a_new_registration_ends_the_monitor_reads_made_for_the_old(frame, transport):
    with ravodur.Simulator(frame=frame, transport=transport) as sim:
        async with ravodur.aio.Client(sim.host, sim.port, frame=frame, transport=transport,
                                      timeout=2) as plc:
            await plc.write_words("D0", [1, 2])
            await plc.write_words("D100", [100, 101])
            await plc.register_monitor(["D0", "D1"])
            busy = asyncio.ensure_future(plc.read_words("D500", 1))
            old = asyncio.ensure_future(plc.read_monitor())
            await asyncio.sleep(0)  # both submitted, in this order
            # As many points as before: only the values would tell them apart.
            renew = asyncio.ensure_future(plc.register_monitor(["D100", "D101"]))
            new = asyncio.ensure_future(plc.read_monitor())
            results = await asyncio.gather(busy, old, renew, new, return_exceptions=True)
            assert results[1] == ([1, 2], []) or isinstance(results[1], ravodur.Error), results
            assert results[3] == ([100, 101], []), results
