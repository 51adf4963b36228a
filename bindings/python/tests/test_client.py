"""Every Client call against the in-process simulator."""

import array
import errno
import math
import socket
import time

import pytest

import ravodur

ENDPOINTS = [(f, c, t) for f in ("1E", "3E", "4E") for c in ("binary", "ascii")
             for t in ("udp", "tcp")]


@pytest.mark.parametrize("frame,code,transport", ENDPOINTS)
def test_words_and_bits_on_every_endpoint(frame, code, transport):
    with ravodur.Simulator(frame=frame, code=code, transport=transport) as sim, \
            ravodur.Client("127.0.0.1", sim.port, frame=frame, code=code,
                           transport=transport) as plc:
        plc.write_words("D100", [1, 0xFFFF, 0x1234])
        assert [sim.word("D", 100 + i) for i in range(3)] == [1, 0xFFFF, 0x1234]
        assert plc.read_words("D100", 3) == [1, 0xFFFF, 0x1234]
        plc.write_bits("M10", [True, False, True])
        assert plc.read_bits("M10", 3) == [True, False, True]
        assert sim.bit("M", 12) is True


def test_reads_see_the_simulators_memory(sim, plc):
    sim.set_word("D", 5, 42)
    sim.set_bit("X", 0x1F, True)
    words = plc.read_words("D5", 1)
    assert words == [42] and type(words[0]) is int
    bits = plc.read_bits("X1E", 2)
    assert bits == [False, True] and type(bits[0]) is bool
    # A bit device read in words: 16 points a word, the first in bit 0.
    assert plc.read_words("X10", 1) == [0x8000]


@pytest.mark.parametrize("values,expected", [
    (array.array("H", [1, 65535]), [1, 65535]),
    (array.array("h", [-1, 2]), [65535, 2]),
    (memoryview(array.array("H", [7, 8])), [7, 8]),
    (b"\x01\x00\x34\x12", [1, 0x1234]),            # little-endian pairs
    (bytearray(b"\xff\x00"), [0xFF]),
    (memoryview(b"\x00\x01"), [0x100]),
    (5, [5]),
    (range(3), [0, 1, 2]),
    ((True, 2), [1, 2]),
])
def test_write_words_takes_buffers_ints_and_iterables(sim, plc, values, expected):
    plc.write_words("D0", values)
    assert plc.read_words("D0", len(expected)) == expected


@pytest.mark.parametrize("write,read,values,words", [
    ("write_int16", "read_int16", [-1, 32767, -32768], [0xFFFF, 0x7FFF, 0x8000]),
    ("write_uint16", "read_uint16", [0, 65535], [0, 0xFFFF]),
    ("write_int32", "read_int32", [-2, 0x12345678], [0xFFFE, 0xFFFF, 0x5678, 0x1234]),
    ("write_uint32", "read_uint32", [0xFFFFFFFF], [0xFFFF, 0xFFFF]),
    ("write_float", "read_float", [1.5, -2.0], [0x0000, 0x3FC0, 0x0000, 0xC000]),
    ("write_double", "read_double", [1.0], [0, 0, 0, 0x3FF0]),
])
def test_typed_values_low_word_first(sim, plc, write, read, values, words):
    getattr(plc, write)("D300", values)
    assert [sim.word("D", 300 + i) for i in range(len(words))] == words
    got = getattr(plc, read)("D300", len(values))
    assert got == values
    assert all(type(v) is type(values[0]) for v in got)


def test_typed_write_takes_one_value(plc):
    plc.write_float("D0", 0.25)
    assert plc.read_float("D0") == [0.25]
    plc.write_int32("D10", -7)
    assert plc.read_int32("D10", 1) == [-7]
    plc.write_float("D20", [math.inf])
    assert plc.read_float("D20") == [math.inf]


def test_text(sim, plc):
    plc.write_text("D400", "hello", 10)
    assert plc.read_text("D400", 10) == "hello"
    assert plc.read_text("D400", 3) == "hel"
    assert sim.word("D", 400) == ord("h") | ord("e") << 8
    assert [sim.word("D", 400 + i) for i in range(3, 5)] == [0, 0]  # padded to 10 bytes
    plc.write_text("D410", "ｱｲ", 2)                                    # half-width katakana
    assert sim.word("D", 410) == 0xB2B1
    assert plc.read_text("D410", 2) == "ｱｲ"


def test_word_bits(sim, plc):
    sim.set_word("D", 50, 0x0008)
    assert plc.read_word_bit("D50.3") is True
    assert plc.read_word_bit("D50.F") is False
    plc.read_modify_write_word_bit("D50.F", True)
    assert sim.word("D", 50) == 0x8008


def test_random_and_blocks(sim, plc):
    plc.write_random_words({"D1": 11, "D7": 77}, [("D20", 0x12345678)])
    assert [sim.word("D", i) for i in (1, 7, 20, 21)] == [11, 77, 0x5678, 0x1234]
    assert plc.read_random(["D7", "D1"], ["D20"]) == ([77, 11], [0x12345678])
    plc.write_random_bits([("M3", True), ("Y1A", True)])
    assert sim.bit("M", 3) and sim.bit("Y", 0x1A)
    plc.write_random_bits({"M3": False})
    assert not sim.bit("M", 3)
    sim.set_bit("M", 16, True)
    assert plc.read_blocks([("D1", 1), ("D7", 1)], [("M16", 1)]) == [11, 77, 1]
    assert plc.read_words_many([("D1", 1), ("D7", 2)]) == [[11], [77, 0]]


def test_cpu(sim, plc):
    model = plc.cpu_model()
    assert (model.name.strip(), model.code) == ("RAVODUR-SIM", 0x52)
    plc.remote_stop()
    assert sim.run_state() == "STOP"
    plc.remote_pause(force=True)
    assert sim.run_state() == "PAUSE"
    plc.remote_run(clear="all")
    assert sim.run_state() == "RUN"
    plc.remote_stop()
    plc.remote_reset()
    assert sim.run_state() == "RUN"


def test_options_statistics_and_close():
    with ravodur.Simulator(frame="4E", transport="tcp") as sim:
        plc = ravodur.Client("127.0.0.1", sim.port, frame="4e", transport="TCP", timeout=0.5)
        assert (plc.frame, plc.transport, plc.timeout) == ("4E", "tcp", 0.5)
        with plc:
            plc.read_words("D0", 1)
        plc.read_words("D0", 1)  # connects again after close
        stats = plc.statistics()
        assert stats["requests"] == 2 and stats["retries"] == 0
        assert 'frame="4E"' in repr(plc)


def test_simulator_accessors_and_lifecycle():
    s = ravodur.Simulator(frame="1E", plcs=2)
    with pytest.raises(RuntimeError):
        s.port  # not started
    with s:
        assert s.host == "127.0.0.1" and s.port != s.port_of(1)
        s.set_word("D", 0, 9, plc=1)
        assert (s.word("D", 0), s.word("D", 0, plc=1)) == (0, 9)
        with pytest.raises(IndexError):
            s.word("D", 1 << 20)
        with pytest.raises(IndexError):
            s.word("QQ", 0)
    with pytest.raises(RuntimeError):
        s.start()  # no second start


@pytest.mark.parametrize("transport,kind", [("tcp", socket.SOCK_STREAM),
                                            ("udp", socket.SOCK_DGRAM)])
def test_a_stopped_simulator_is_gone_at_once(transport, kind):
    sim = ravodur.Simulator(transport=transport)
    sim.start()
    port = sim.port
    with ravodur.Client("127.0.0.1", port, transport=transport, timeout=10) as plc:
        assert plc.read_words("D0", 1) == [0]  # connected
        sim.stop()
        start = time.monotonic()
        # TCP: the connection ends; UDP: the port is closed (unreachable).
        with pytest.raises(ravodur.ConnectionError):
            plc.read_words("D0", 1)
        assert time.monotonic() - start < 2  # not the 10 s time-out
    with socket.socket(socket.AF_INET, kind) as again:
        # As a restarted PLC would: the stopped one's closed connection may
        # linger in TIME_WAIT.
        again.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        again.bind(("127.0.0.1", port))


def test_a_named_plc_comes_from_the_file(tmp_path, monkeypatch):
    with ravodur.Simulator(frame="4E", transport="tcp") as sim:
        plcs = tmp_path / "plcs.toml"
        plcs.write_text(f"""
[[plc]]
name = "press1"
host = "127.0.0.1"
port = {sim.port}
frame = "4E"
transport = "tcp"
timeout_ms = 250

[[plc]]
name = "press2"
port = 1
""")
        monkeypatch.setenv("RAVODUR_CONFIG", str(plcs))
        assert ravodur.plc_names() == ["press1", "press2"]
        with ravodur.Client.named("press1") as plc:
            assert (plc.frame, plc.transport, plc.port, plc.timeout) == ("4E", "tcp", sim.port, 0.25)
            plc.write_words("D7", [41, 42])
            assert plc.read_words("D7", 2) == [41, 42]
        # An explicit path wins over the environment.
        monkeypatch.setenv("RAVODUR_CONFIG", str(tmp_path / "none.toml"))
        assert ravodur.Client.named("press2", str(plcs)).port == 1


def test_a_named_plc_brings_its_series_and_password(tmp_path):
    with ravodur.Simulator(frame="4E", transport="tcp", series="iqr",
                           password="s3cret-word") as sim:
        plcs = tmp_path / "plcs.toml"
        plcs.write_text(f"""
[[plc]]
name = "r"
port = {sim.port}
frame = "4E"
transport = "tcp"
series = "iqr"
password = "s3cret-word"
""")
        plcs.chmod(0o600)
        with ravodur.Client.named("r", str(plcs)) as plc:
            plc.write_int32("LTN3", [70000])
            assert plc.read_int32("LTN3", 1) == [70000]
        # A file others can read is refused, without the password.
        plcs.chmod(0o644)
        with pytest.raises(ravodur.Error) as e:
            ravodur.Client.named("r", str(plcs))
        assert "open to others" in str(e.value)
        assert "s3cret-word" not in str(e.value)


@pytest.mark.parametrize("text,name,words", [
    ('[[plc]]\nname = "press1"\n', "press9", ["press9", "press1"]),
    ('[[plc]]\nname = "press1"\nprot = 5000\n', "press1", [":3:", "prot"]),
    ('[[plc]]\nname = "press1"\nframe = "5E"\n', "press1", [":3:", "frame", "5E"]),
])
def test_a_bad_named_plc_file_says_where(tmp_path, text, name, words):
    plcs = tmp_path / "plcs.toml"
    plcs.write_text(text)
    with pytest.raises(ravodur.Error) as e:
        ravodur.Client.named(name, str(plcs))
    for word in words:
        assert word in str(e.value)


def test_a_missing_named_plc_file_is_an_os_error(tmp_path):
    with pytest.raises(ravodur.Error) as e:
        ravodur.Client.named("press1", str(tmp_path / "absent.toml"))
    assert e.value.is_system_error and e.value.number == errno.ENOENT
