"""Ravodur: PLCs over the MC protocol, from Python.

    import ravodur
    with ravodur.Client("127.0.0.1", 5000) as plc:      # 3E binary UDP
        print(plc.read_words("D100", 3))

Client is the typed client (every frame, code and transport); Kerrow is the
1E control with its C++ member names; Simulator runs the built-in PLC
simulator in-process. Failures raise PlcError's subclasses.
"""

from ravodur._errors import (ConnectionError, EndCodeError, Error, ErrorInfo, PasswordError,
                             PlcError, ProtocolError, ReplyTimeout)
from ravodur._ravodur import Client, CpuModel, Kerrow, Simulator, __version__, plc_names

# ConnectionError stays out of __all__: a star import would hide the
# built-in one (of which it is a subclass) from the importing module.
__all__ = [
    "Client", "CpuModel", "EndCodeError", "Error", "ErrorInfo", "Kerrow",
    "PasswordError", "PlcError", "ProtocolError", "ReplyTimeout", "Simulator", "__version__",
    "plc_names",
]

# Shown as ravodur.EndCodeError, not ravodur._errors.EndCodeError.
for _name in ("ConnectionError", "EndCodeError", "Error", "ErrorInfo", "PasswordError", "PlcError",
              "ProtocolError", "ReplyTimeout"):
    globals()[_name].__module__ = __name__
del _name
