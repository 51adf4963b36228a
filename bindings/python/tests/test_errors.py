"""Failures as exceptions, and bad arguments refused before anything is sent."""

import array
import socket

import pytest

import ravodur


def test_exception_classes():
    assert issubclass(ravodur.EndCodeError, ravodur.PlcError)
    assert issubclass(ravodur.ProtocolError, ravodur.PlcError)
    assert issubclass(ravodur.ReplyTimeout, ravodur.PlcError)
    assert issubclass(ravodur.ReplyTimeout, TimeoutError)
    assert issubclass(ravodur.ConnectionError, ravodur.PlcError)
    assert issubclass(ravodur.ConnectionError, ConnectionError)
    assert not issubclass(ravodur.PlcError, ValueError)
    assert ravodur.PlcError("x").written == 0


@pytest.mark.parametrize("frame,end_code,code_seen,info", [
    ("3E", 0xC059, 0xC059, ravodur.ErrorInfo(0, 0xFF, 0x3FF, 0, 0x0401, 0x0000)),
    ("4E", 0xC051, 0xC051, ravodur.ErrorInfo(0, 0xFF, 0x3FF, 0, 0x0401, 0x0000)),
    ("1E", 0x57, 0x57, None),
])
def test_end_code_error(frame, end_code, code_seen, info):
    with ravodur.Simulator(frame=frame, end_code=end_code) as sim, \
            ravodur.Client("127.0.0.1", sim.port, frame=frame) as plc:
        with pytest.raises(ravodur.EndCodeError) as caught:
            plc.read_words("D0", 2)
    e = caught.value
    assert e.end_code == code_seen
    assert e.error_info == info
    assert isinstance(e.meaning, str)
    assert f"{code_seen:02X}" in str(e)


def test_end_code_of_a_real_refusal(plc):
    # D past its last point: the simulator refuses the range.
    with pytest.raises(ravodur.EndCodeError) as caught:
        plc.read_words("D65535", 2)
    assert caught.value.end_code == 0xC056
    assert caught.value.error_info.command == 0x0401


# A write split into requests (3E: 960 words, 7,168 bit points each) whose
# second request runs past the device's last point: the first lands, the
# second is refused whole.
@pytest.mark.parametrize("write,address,values,read_back", [
    ("write_words", "D64000", [(i % 1000) + 1 for i in range(2000)],
     lambda sim: [sim.word("D", 64000 + i) for i in range(1536)]),
    ("write_int32", "D64000", [70000 + i for i in range(1000)],
     lambda sim: [sim.word("D", 64000 + 2 * i) | sim.word("D", 64001 + 2 * i) << 16
                  for i in range(768)]),
    ("write_bits", "M58000", [True] * 8000,
     lambda sim: [sim.bit("M", 58000 + i) for i in range(7536)]),
])
def test_a_split_write_says_how_much_it_wrote(sim, plc, write, address, values, read_back):
    with pytest.raises(ravodur.EndCodeError) as caught:
        getattr(plc, write)(address, values)
    assert caught.value.end_code == 0xC056
    back = read_back(sim)
    landed = sum(1 for v, b in zip(values, back) if v == b)
    assert back[landed:] == [type(values[0])()] * (len(back) - landed)
    assert caught.value.written == landed > 0


def test_reply_timeout_is_a_timeout_error():
    with ravodur.Simulator(drop_rate=1.0) as sim, \
            ravodur.Client("127.0.0.1", sim.port, timeout=0.05, retries=1) as plc:
        with pytest.raises(TimeoutError) as caught:
            plc.read_words("D0", 1)
        assert isinstance(caught.value, ravodur.ReplyTimeout)
        assert plc.statistics()["retries"] == 1


def test_protocol_error():
    with ravodur.Simulator(wrong_code=True) as sim, ravodur.Client("127.0.0.1", sim.port) as plc:
        with pytest.raises(ravodur.ProtocolError):
            plc.read_words("D0", 1)


def test_connection_error_carries_errno():
    # A port nothing listens on: bound, never listening.
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
        with ravodur.Client("127.0.0.1", port, transport="tcp") as plc:
            with pytest.raises(ravodur.ConnectionError) as caught:
                plc.read_words("D0", 1)
    assert caught.value.errno == 111  # ECONNREFUSED
    assert isinstance(caught.value, ConnectionError)


# Each call is refused before a request leaves: the simulator counts none.
BAD_CALLS = [
    (ValueError, lambda p: p.read_words("D1F", 1)),          # D is decimal
    (ValueError, lambda p: p.read_words("QQ0", 1)),          # no such device
    (ValueError, lambda p: p.read_words("D10 0", 1)),
    (ValueError, lambda p: p.read_words("D0", -1)),
    (ValueError, lambda p: p.read_bits("D0", 1)),            # a word device read in bits
    (ValueError, lambda p: p.read_text("D0", 0)),
    (TypeError, lambda p: p.read_words(100, 1)),
    (TypeError, lambda p: p.read_words("D0", 1.5)),
    (TypeError, lambda p: p.read_words("D0", "3")),
    (ValueError, lambda p: p.write_words("D0", [1, 65536])),
    (ValueError, lambda p: p.write_words("D0", [-1])),
    (TypeError, lambda p: p.write_words("D0", [1, 2.0])),
    (TypeError, lambda p: p.write_words("D0", "12")),
    (TypeError, lambda p: p.write_words("D0", None)),
    (ValueError, lambda p: p.write_words("D0", b"\x01\x02\x03")),   # half a word
    (TypeError, lambda p: p.write_words("D0", array.array("i", [1]))),
    (TypeError, lambda p: p.write_words("D0", memoryview(bytes(8))[::2])),
    (ValueError, lambda p: p.write_bits("M0", [True, 2])),
    (TypeError, lambda p: p.write_bits("M0", ["1"])),
    (ValueError, lambda p: p.write_int16("D0", [40000])),
    (ValueError, lambda p: p.write_uint32("D0", [-1])),
    (ValueError, lambda p: p.write_int32("D0", 2**31)),
    (ValueError, lambda p: p.write_float("D0", [1e39])),
    (TypeError, lambda p: p.write_float("D0", ["1.0"])),
    (ValueError, lambda p: p.write_text("D0", "too long", 3)),
    (ValueError, lambda p: p.read_word_bit("D0.G")),
    (TypeError, lambda p: p.read_random("D0")),
    (ValueError, lambda p: p.write_random_words({"D0": 70000})),
    (TypeError, lambda p: p.write_random_words([("D0",)])),
    (TypeError, lambda p: p.write_random_bits({"M0": [True]})),
    (ValueError, lambda p: p.remote_run(clear="some")),
]


@pytest.mark.parametrize("error,call", BAD_CALLS)
def test_bad_arguments_send_nothing(sim, plc, error, call):
    plc.write_words("D0", [7, 7])
    before = sim.requests
    with pytest.raises(error):
        call(plc)
    assert sim.requests == before
    assert plc.read_words("D0", 2) == [7, 7]  # nothing written either


@pytest.mark.parametrize("kwargs,error", [
    ({"frame": "2E"}, ValueError),
    ({"code": "bcd"}, ValueError),
    ({"transport": "sctp"}, ValueError),
    ({"timeout": 0}, ValueError),
    ({"timeout": float("nan")}, ValueError),
    ({"port": 70000}, ValueError),
    ({"pc": 256}, ValueError),
    ({"retries": -1}, ValueError),
    ({"frame": 3}, TypeError),
])
def test_bad_client_options(kwargs, error):
    with pytest.raises(error):
        ravodur.Client("127.0.0.1", **kwargs)


def test_frame_without_the_command():
    # 1E has no random read: refused before anything is sent.
    with ravodur.Simulator(frame="1E") as sim, \
            ravodur.Client("127.0.0.1", sim.port, frame="1E") as plc:
        with pytest.raises(ValueError):
            plc.read_random(["D0"])
        assert sim.requests == 0
