"""Ravodur's typed client for asyncio: one event loop polls many PLCs.

    import asyncio
    import ravodur.aio

    async def main():
        async with ravodur.aio.Client("127.0.0.1", 5000) as plc:   # 3E binary UDP
            print(await plc.read_words("D100", 3))

    asyncio.run(main())

ravodur.aio.Client has the options and calls of ravodur.Client, each call a
coroutine. The running loop watches the client's socket (through an epoll set
of its own, one descriptor for the client's life) and its deadlines:
no thread waits for a reply, none is started. It asks the loop for
add_reader, remove_reader and call_later only: the default loop and uvloop.

 - 1E and 3E carry one request at a time: calls made together on one client
   run one after another, in order. 4E replies name their request, so calls
   made together (asyncio.gather) are all in flight at once.
 - Cancelling a call (task.cancel(), asyncio.wait_for, asyncio.timeout)
   ends its wait at once and leaves the client usable: the reply to the
   cancelled request, should it still come, is never taken for a later
   one's (1E and 3E start on a new socket or connection; 4E matches serial
   numbers).
 - Failures raise ravodur.PlcError's subclasses, bad arguments ValueError or
   TypeError before anything is sent, as ravodur.Client does.
 - A TCP connection opens in the background on the first call (and again
   after a failure), within the timeout. A host name (rather than an
   address) is resolved on the first call, on the loop's thread.
"""

import asyncio
import os
from typing import Any, Iterable, Literal, Mapping, Optional, Sequence, TypeVar, Union

from ravodur._ravodur import CpuModel, _AioClient

__all__ = ["Client"]

_T = TypeVar("_T")
_Frame = Literal["1E", "3E", "4E", "1e", "3e", "4e"]
_Code = Literal["binary", "ascii"]
_Transport = Literal["udp", "tcp"]
_Int = Any  # an int or an object with __index__
_Words = Any  # an int, ints, or a buffer of 16-bit items or bytes
_Pairs = Union[Mapping[str, int], Iterable[tuple[str, int]]]


class Client:
    """A typed client of a PLC over the MC protocol whose calls are
    coroutines (see the module's documentation). Nothing opens before the
    first call; a client belongs to the loop that runs its calls."""

    def __init__(self, host: str = "127.0.0.1", port: int = 5000, *, frame: _Frame = "3E",
                 code: _Code = "binary", transport: _Transport = "udp", timeout: float = 1.0,
                 local_port: int = 0, network: int = 0, pc: int = 0xFF,
                 module_io: int = 0x03FF, station: int = 0, monitoring_timer: int = 4,
                 octal_xy: bool = False, retries: int = 0,
                 series: Literal["ql", "iqr"] = "ql", password: Optional[str] = None) -> None:
        """The options of ravodur.Client: timeout is the seconds a call
        waits for each reply (and for a TCP connection); retries, further
        tries of a read after a time-out (writes are never retried);
        password, a remote password every new socket or connection is
        unlocked with before its first request (take it from os.environ or
        getpass, never from code)."""
        self._core = _AioClient(host, port, frame=frame, code=code, transport=transport,
                                timeout=timeout, local_port=local_port, network=network, pc=pc,
                                module_io=module_io, station=station,
                                monitoring_timer=monitoring_timer, octal_xy=octal_xy,
                                retries=retries, series=series, password=password)
        self._monitored = (0, 0)  # the registered words and double words

    @classmethod
    def named(cls, name: str, path: "Union[str, os.PathLike[str], None]" = None) -> "Client":
        """The client of the PLC called name in the named-PLC file, as
        ravodur.Client.named reads it, its remote password included."""
        client = cls.__new__(cls)
        client._core = _AioClient.named(name, path)
        client._monitored = (0, 0)
        return client

    async def _run(self, future: "asyncio.Future[_T]") -> _T:
        try:
            return await future
        except asyncio.CancelledError:
            # Gives the request up now, not when its time-out passes: the
            # next call on a 1E or 3E client waits for nothing.
            self._core.cancel(future)
            raise

    @property
    def host(self) -> str:
        return self._core.host

    @property
    def port(self) -> int:
        return self._core.port

    @property
    def frame(self) -> str:
        return self._core.frame

    @property
    def code(self) -> str:
        return self._core.code

    @property
    def transport(self) -> str:
        return self._core.transport

    @property
    def series(self) -> str:
        return self._core.series

    @property
    def timeout(self) -> float:
        return self._core.timeout

    def __repr__(self) -> str:
        return repr(self._core)

    async def __aenter__(self) -> "Client":
        return self

    async def __aexit__(self, *args: object) -> None:
        self.close()

    def close(self) -> None:
        """Drops the socket or connection (calls under way fail with
        ConnectionError); the next call opens a new one."""
        self._core.close()

    def statistics(self) -> dict[str, int]:
        """requests, retries, strangers_dropped, unmatched_dropped,
        stale_drained, reconnects."""
        return self._core.statistics()

    async def read_words(self, address: str, count: int = 1) -> list[int]:
        """count words from address ("D100"; on a bit device 16 points a
        word, the first in bit 0), each 0..65535."""
        return await self._run(self._core.read_words(address, count))

    async def write_words(self, address: str, values: _Words) -> None:
        """Words from address: an int or ints 0..65535, or a buffer
        (array('H'), memoryview; bytes as little-endian pairs)."""
        return await self._run(self._core.write_words(address, values))

    async def read_bits(self, address: str, count: int = 1) -> list[bool]:
        """count bit points from address ("M0", "X1F")."""
        return await self._run(self._core.read_bits(address, count))

    async def write_bits(self, address: str, values: Any) -> None:
        """Bit points from address: a bool or bools (or 0 and 1)."""
        return await self._run(self._core.write_bits(address, values))

    async def read_words_many(self, areas: Iterable[tuple[str, int]]) -> list[list[int]]:
        """Several (address, count) areas, each within one request: with 4E
        all in flight together. Every area is checked before anything is
        sent; the first failing area (in order) raises."""
        futures = self._core.read_words_many(areas)
        try:
            results = await asyncio.gather(*futures, return_exceptions=True)
        finally:
            # After a cancellation, what is still in flight is given up.
            for future in futures:
                self._core.cancel(future)
        for result in results:
            if isinstance(result, BaseException):
                raise result
        return results

    async def read_int16(self, address: str, count: int = 1) -> list[int]:
        return await self._run(self._core.read_int16(address, count))

    async def read_uint16(self, address: str, count: int = 1) -> list[int]:
        return await self._run(self._core.read_uint16(address, count))

    async def read_int32(self, address: str, count: int = 1) -> list[int]:
        """count 32-bit values over 2*count words, low word first."""
        return await self._run(self._core.read_int32(address, count))

    async def read_uint32(self, address: str, count: int = 1) -> list[int]:
        return await self._run(self._core.read_uint32(address, count))

    async def read_float(self, address: str, count: int = 1) -> list[float]:
        """count IEEE 754 32-bit floats over 2*count words, low word first."""
        return await self._run(self._core.read_float(address, count))

    async def read_double(self, address: str, count: int = 1) -> list[float]:
        return await self._run(self._core.read_double(address, count))

    async def write_int16(self, address: str, values: Any) -> None:
        return await self._run(self._core.write_int16(address, values))

    async def write_uint16(self, address: str, values: Any) -> None:
        return await self._run(self._core.write_uint16(address, values))

    async def write_int32(self, address: str, values: Any) -> None:
        return await self._run(self._core.write_int32(address, values))

    async def write_uint32(self, address: str, values: Any) -> None:
        return await self._run(self._core.write_uint32(address, values))

    async def write_float(self, address: str, values: Any) -> None:
        return await self._run(self._core.write_float(address, values))

    async def write_double(self, address: str, values: Any) -> None:
        return await self._run(self._core.write_double(address, values))

    async def read_text(self, address: str, chars: int) -> str:
        """Text two characters a word, low byte first, up to the first zero
        byte, at most chars characters."""
        return await self._run(self._core.read_text(address, chars))

    async def write_text(self, address: str, text: str, size: int) -> None:
        """text padded with zero bytes to size bytes (and a whole word)."""
        return await self._run(self._core.write_text(address, text, size))

    async def read_word_bit(self, address: str) -> bool:
        """One bit of a word device: "D100.3" (bit 0..F)."""
        return await self._run(self._core.read_word_bit(address))

    async def read_modify_write_word_bit(self, address: str, on: bool) -> None:
        """Reads the word and writes it back with the bit set or cleared
        (another writer of that word in between is overwritten)."""
        return await self._run(self._core.read_modify_write_word_bit(address, on))

    async def read_random(self, words: Sequence[str],
                          dwords: Sequence[str] = ()) -> tuple[list[int], list[int]]:
        """Words and double words at scattered addresses (3E/4E)."""
        return await self._run(self._core.read_random(words, dwords))

    async def write_random_words(self, words: _Pairs, dwords: _Pairs = ()) -> None:
        """Words and double words at scattered addresses (3E/4E): a dict
        {address: value} or (address, value) pairs."""
        return await self._run(self._core.write_random_words(words, dwords))

    async def write_random_bits(
            self, bits: Union[Mapping[str, bool], Iterable[tuple[str, bool]]]) -> None:
        """Bit points at scattered addresses: a dict {address: bool} or pairs."""
        return await self._run(self._core.write_random_bits(bits))

    async def read_blocks(self, word_blocks: Iterable[tuple[str, int]],
                          bit_blocks: Iterable[tuple[str, int]] = ()) -> list[int]:
        """Multi-block read (3E/4E): the words of every block, in order."""
        return await self._run(self._core.read_blocks(word_blocks, bit_blocks))

    async def remote_run(self, force: bool = False,
                         clear: Literal["none", "outside_latch", "all"] = "none") -> None:
        return await self._run(self._core.remote_run(force, clear))

    async def remote_stop(self) -> None:
        return await self._run(self._core.remote_stop())

    async def remote_pause(self, force: bool = False) -> None:
        return await self._run(self._core.remote_pause(force))

    async def remote_reset(self) -> None:
        return await self._run(self._core.remote_reset())

    async def cpu_model(self) -> CpuModel:
        return await self._run(self._core.cpu_model())

    async def unlock(self, password: str) -> None:
        """Unlocks the port with a remote password (3E/4E). A client made
        with a password unlocks every new socket or connection by itself."""
        return await self._run(self._core.unlock(password))

    async def lock(self, password: str) -> None:
        return await self._run(self._core.lock(password))

    async def ping(self, data: str = "0123456789ABCDEF") -> None:
        """Loopback test (3E/4E): the PLC echoes data (0-9, A-F)."""
        return await self._run(self._core.ping(data))

    async def clear_error(self) -> None:
        return await self._run(self._core.clear_error())

    async def register_monitor(self, words: Iterable[str], dwords: Iterable[str] = ()) -> None:
        """Registers words and double words for monitoring (3E/4E); a new
        socket or connection registers them again before its first monitor
        read, as the blocking client does."""
        words, dwords = list(words), list(dwords)
        call = self._core.register_monitor(words, dwords)
        # The core reads the new points from now on, whatever comes of the
        # registration: monitor reads submitted after this one count them.
        self._monitored = (len(words), len(dwords))
        await self._run(call)

    async def read_monitor(self) -> tuple[list[int], list[int]]:
        """The registered points' values: (words, dwords)."""
        return await self._run(self._core.read_monitor(*self._monitored))
