"""Ctrl-C during a call that waits for the PLC: KeyboardInterrupt at once, and
the object stays usable, its abandoned request's reply never taken for the
next one's."""

import os
import signal
import threading
import time

import pytest

import ravodur

# The simulator answers this late: past the interrupt, well inside the
# calls' 10 s time-out. An interrupt that is not seen lets the call run
# into its reply at DELAY, past SOON.
DELAY_MS = 2500
SIGNAL_AFTER = 0.2
SOON = 1.5


@pytest.fixture(autouse=True)
def python_sigint_handler():
    # Ctrl-C as Python handles it by default: KeyboardInterrupt.
    before = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, before)


def interrupted_after(call):
    """Runs call while another thread sends SIGINT; the seconds it took."""
    timer = threading.Timer(SIGNAL_AFTER, os.kill, (os.getpid(), signal.SIGINT))
    start = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            call()
        return time.monotonic() - start
    finally:
        timer.cancel()
        timer.join()


def client_read(frame, transport):
    def run(sim):
        plc = ravodur.Client("127.0.0.1", sim.port, frame=frame, transport=transport,
                             timeout=10, retries=2)
        elapsed = interrupted_after(lambda: plc.read_words("D0", 1))
        return elapsed, plc.read_words("D1", 1)[0]
    return run


def client_read_many(sim):
    plc = ravodur.Client("127.0.0.1", sim.port, frame="4E", timeout=10)
    elapsed = interrupted_after(lambda: plc.read_words_many([("D0", 1), ("D0", 1)]))
    return elapsed, plc.read_words_many([("D1", 1)])[0][0]


def kerrow_read(sim):
    k = ravodur.Kerrow()  # AcpuWait 0: the control waits 10 s
    k.InitUDP("127.0.0.1", sim.port, 0)
    elapsed = interrupted_after(lambda: k.ReadWordCmd("D0", 1))
    assert k.ReadWordCmd("D1", 1) == (1, 1), k.UDPErrm()
    return elapsed, k.ReadWord(1) & 0xFFFF


@pytest.mark.parametrize("frame,transport,run", [
    ("3E", "udp", client_read("3E", "udp")),
    ("3E", "tcp", client_read("3E", "tcp")),
    ("1E", "udp", client_read("1E", "udp")),
    ("4E", "udp", client_read_many),
    ("1E", "udp", kerrow_read),
])
def test_ctrl_c_abandons_the_wait_and_its_late_reply(frame, transport, run):
    with ravodur.Simulator(frame=frame, transport=transport, delay_ms=DELAY_MS) as sim:
        sim.set_word("D", 0, 111)
        sim.set_word("D", 1, 222)
        elapsed, next_word = run(sim)
        assert elapsed < SOON
        # D0's reply comes while the read of D1 waits: the same length, and
        # with no serial number in 1E and 3E it would pass for D1's.
        assert next_word == 222
