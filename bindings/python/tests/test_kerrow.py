"""Kerrow from Python: the C++ member names, counts returned in a tuple."""

import threading

import pytest

import ravodur


@pytest.fixture
def sim1e():
    with ravodur.Simulator(frame="1E") as s:
        yield s


@pytest.fixture
def kerrow(sim1e):
    k = ravodur.Kerrow()
    k.AcpuWait = 0.25
    k.InitUDP("127.0.0.1", sim1e.port, 0)
    yield k
    k.CloseUDP()


def test_words(sim1e, kerrow):
    kerrow.ResizeWordData(3)
    for i, v in enumerate([1, -2, 300], start=1):
        kerrow.WriteWord(i, v)
    assert kerrow.WriteWordCmd("D100", 3) == (1, 3)
    assert [sim1e.word("D", 100 + i) for i in range(3)] == [1, 0xFFFE, 300]
    kerrow.ResizeWordData(0)
    assert kerrow.ReadWordCmd("D100", 3) == (1, 3)
    assert kerrow.WordCount() == 3
    assert [kerrow.ReadWord(i) for i in range(1, 4)] == [1, -2, 300]
    assert kerrow.ReadWord(4) == 0  # outside the buffer
    assert kerrow.UDPErrn() == 0
    assert kerrow.TxStr.startswith("01FF")  # 1E word read, PC FF


# Below 0: one word; 256 and above: 0 (256 words on the wire).
@pytest.mark.parametrize("siz,used", [(-5, 1), (300, 0), (2, 2)])
def test_read_count_is_normalised_and_returned(kerrow, siz, used):
    result, n = kerrow.ReadWordCmd("D0", siz)
    assert result == 1 and n == used


def test_bits_and_strings(sim1e, kerrow):
    kerrow.ResizeBitData(3)
    kerrow.WriteBit(1, 1)
    kerrow.WriteBit(3, 1)
    assert kerrow.WriteBitCmd("M0", 3) == (1, 3)
    assert [sim1e.bit("M", i) for i in range(3)] == [True, False, True]
    assert kerrow.ReadBitCmd("M0", 3) == (1, 3)
    assert [kerrow.ReadBit(i) for i in range(1, 4)] == [1, 0, 1]
    assert kerrow.WriteString("D200", 6, "abcdef") == 1
    assert kerrow.ReadString("D200", 6) == "abcdef"


def test_failure_returns_zero_and_leaves_the_error():
    with ravodur.Simulator(frame="1E", end_code=0x56) as sim:
        k = ravodur.Kerrow()
        k.InitUDP("127.0.0.1", sim.port, 0)
        assert k.ReadWordCmd("D0", 1) == (0, 1)
        assert k.UDPErrn() != 0 and k.UDPErrm() != ""


def test_misuse_raises_error():
    k = ravodur.Kerrow()
    with pytest.raises(ravodur.Error) as caught:
        k.ReadWordCmd("D0", 1)  # before InitUDP
    assert caught.value.number == 1002 and not caught.value.is_system_error
    with pytest.raises(ravodur.Error) as caught:
        k.ResizeWordData(-1)
    assert caught.value.number == 9
    with pytest.raises(TypeError):
        k.ReadWordCmd("D0", 40000)  # no int16_t


def test_frame_trace(kerrow):
    frames = []
    kerrow.SetFrameTrace(lambda direction, data: frames.append((direction, data)))
    kerrow.ReadWordCmd("D0", 1)
    kerrow.SetFrameTrace(None)
    kerrow.ReadWordCmd("D0", 1)
    assert [d for d, _ in frames] == ["sent", "received"]
    assert frames[0][1][:2] == b"\x01\xff" and frames[1][1][:2] == b"\x81\x00"
    assert kerrow.GetDiagnostics()["strangers_dropped"] == 0


def test_threads_share_a_traced_control(kerrow):
    # One thread's commands call the trace (which needs the interpreter lock)
    # while another thread waits for its turn at the same control: waiting
    # for that turn must not hold the interpreter lock.
    frames = []
    kerrow.SetFrameTrace(lambda direction, data: frames.append(direction))
    kerrow.ResizeWordData(1)
    results = []

    def commands():
        results.extend(kerrow.ReadWordCmd("D0", 1)[0] for _ in range(200))

    def buffer_reads():
        for _ in range(2000):
            kerrow.ReadWord(1)

    threads = [threading.Thread(target=f, daemon=True) for f in (commands, buffer_reads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert not any(t.is_alive() for t in threads), "deadlocked"
    assert results == [1] * 200 and len(frames) == 400
