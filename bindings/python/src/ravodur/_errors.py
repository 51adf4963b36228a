"""The exceptions raised by ravodur's calls."""

import builtins
from typing import NamedTuple, Optional


class ErrorInfo(NamedTuple):
    """Where a 3E/4E PLC says the refused request went, and what it was."""

    network: int
    pc: int
    module_io: int
    station: int
    command: int
    subcommand: int


class PlcError(Exception):
    """A call failed at the PLC or on the wire (base of the classes below).

    .written: a write split into several requests (more words or bit points
    than one request carries) is not atomic. When one of its requests fails,
    .written is how many of the values given (words, bit points, or the
    typed values of write_int32...; write_text: words) the requests before
    it wrote, each confirmed by the PLC, from the first address on; the
    failing request may have been applied too (after a time-out nobody
    knows). 0 for every other failure.
    """

    written: int = 0


class ReplyTimeout(PlcError, builtins.TimeoutError):
    """No reply within the client's timeout (after the retries of a read)."""


class ProtocolError(PlcError):
    """The reply is malformed: wrong length, frame, command, serial or data."""


class ConnectionError(PlcError, builtins.ConnectionError):
    """The socket or connection failed (resolve, connect, send, reset).

    Also a built-in ConnectionError; .errno holds the system's error number
    when there is one.
    """


class EndCodeError(PlcError):
    """The PLC answered with an end code other than success.

    .end_code: 3E/4E the 16-bit end code (0xC059), 1E the end code byte
    (0x5B, 0x57...). .meaning: its meaning ("" when unknown). .error_info:
    an ErrorInfo (3E/4E) or None (1E).
    """

    def __init__(self, message: str, end_code: int, meaning: str = "",
                 error_info: Optional[ErrorInfo] = None) -> None:
        super().__init__(message, end_code, meaning, error_info)
        self.end_code = end_code
        self.meaning = meaning
        self.error_info = error_info

    def __str__(self) -> str:
        return str(self.args[0])


class PasswordError(EndCodeError):
    """The PLC's port is locked by a remote password (.locked True), or it
    refused the password given (.locked False). Never holds the password."""

    def __init__(self, message: str, end_code: int, meaning: str = "",
                 error_info: Optional[ErrorInfo] = None, locked: bool = False) -> None:
        super().__init__(message, end_code, meaning, error_info)
        self.args = (message, end_code, meaning, error_info, locked)
        self.locked = locked


class Error(Exception):
    """Misuse of Kerrow (or a failure of the platform under it).

    .number: the library's error number (1002: a command before InitUDP...)
    or, when .is_system_error, the system's errno.
    """

    def __init__(self, message: str, number: int, is_system_error: bool = False) -> None:
        super().__init__(message, number, is_system_error)
        self.number = number
        self.is_system_error = is_system_error

    def __str__(self) -> str:
        return str(self.args[0])
