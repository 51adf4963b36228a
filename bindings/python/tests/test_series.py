"""The iQ-R series, module buffer memory, remote password, ping and
monitoring against the in-process simulator."""

import os

import pytest

import ravodur


@pytest.fixture
def iqr_sim():
    with ravodur.Simulator(frame="4E", transport="tcp", series="iqr",
                           modules={0x3E0: 1024}) as s:
        yield s


def test_d_long_timers_and_buffer_memory_on_an_iqr_plc(iqr_sim):
    with ravodur.Client("127.0.0.1", iqr_sim.port, frame="4E", transport="tcp",
                        series="iqr") as plc:
        assert plc.series == "iqr"
        plc.write_words("D100", [7, 8])
        assert plc.read_words("D100", 2) == [7, 8]
        plc.write_uint32("LTN3", [0x89ABCDEF])
        assert iqr_sim.dword("LTN", 3) == 0x89ABCDEF
        iqr_sim.set_dword("LCN", 0, 0xFFFFFFFF)
        assert plc.read_int32("LCN0") == [-1]
        plc.write_float("U3E0\\G10", [2.5])
        assert iqr_sim.buffer_word(0x3E0, 11) == 0x4020
        assert plc.read_float("U3E0\\G10") == [2.5]
        plc.ping()
        plc.clear_error()
        plc.register_monitor(["D100"], ["LTN3"])
        assert plc.read_monitor() == ([7], [0x89ABCDEF])


def test_long_timer_contacts_and_coils_go_through_the_status_word(iqr_sim):
    with ravodur.Client("127.0.0.1", iqr_sim.port, frame="4E", transport="tcp",
                        series="iqr") as plc:
        plc.write_bits("LTC2", [True, False, True])
        assert iqr_sim.bit("LTC", 4)
        iqr_sim.set_dword("LTN", 3, 0xFFFFFFFF)  # its bits must not leak in
        iqr_sim.set_bit("LSTS", 1, True)
        assert plc.read_bits("LTC2", 3) == [True, False, True]
        assert plc.read_bits("LTS2", 3) == [False, False, False]
        assert plc.read_bits("LSTS0", 2) == [False, True]
        before = iqr_sim.requests
        with pytest.raises(ValueError, match="random read"):
            plc.read_random(["LTS0"], [])
        assert iqr_sim.requests == before


def test_the_ql_series_refuses_iqr_devices_before_sending(iqr_sim):
    with ravodur.Client("127.0.0.1", iqr_sim.port, frame="4E", transport="tcp") as plc:
        before = iqr_sim.requests
        with pytest.raises(ValueError, match="series"):
            plc.read_uint32("LTN0")
        assert iqr_sim.requests == before
        # An iQ-R CPU takes the Q/L form too.
        iqr_sim.set_word("D", 0, 5)
        assert plc.read_words("D0") == [5]


def test_a_password_from_the_environment_unlocks_and_is_never_shown(monkeypatch):
    monkeypatch.setenv("PLC_PASSWORD", "s3cret-word")
    with ravodur.Simulator(frame="3E", transport="tcp", series="iqr",
                           password="s3cret-word") as sim:
        with ravodur.Client("127.0.0.1", sim.port, transport="tcp", series="iqr") as locked:
            with pytest.raises(ravodur.PasswordError) as e:
                locked.read_words("D0")
            assert e.value.locked and e.value.end_code == 0xC201
            with pytest.raises(ravodur.PasswordError) as wrong:
                locked.unlock("not-the-word")
            assert not wrong.value.locked
            assert isinstance(wrong.value, ravodur.EndCodeError)
            assert "not-the-word" not in str(wrong.value) + repr(wrong.value)
        plc = ravodur.Client("127.0.0.1", sim.port, transport="tcp", series="iqr",
                             password=os.environ["PLC_PASSWORD"])
        with plc:
            plc.write_words("D1", [5])
            assert plc.read_words("D1") == [5]
            assert "s3cret" not in repr(plc)


@pytest.mark.asyncio
async def test_the_asyncio_client_pings_unlocks_and_monitors():
    import ravodur.aio

    with ravodur.Simulator(frame="4E", series="iqr", password="pass1234") as sim:
        sim.set_word("D", 3, 33)
        async with ravodur.aio.Client("127.0.0.1", sim.port, frame="4E", series="iqr") as plc:
            assert plc.series == "iqr"
            with pytest.raises(ravodur.PasswordError):
                await plc.ping()
            await plc.unlock("pass1234")
            await plc.ping()
            await plc.register_monitor(["D3"])
            assert await plc.read_monitor() == ([33], [])
            await plc.write_int32("LZ1", [-5])
            assert sim.dword("LZ", 1) == 0xFFFFFFFB
            assert await plc.read_int32("LZ1") == [-5]
