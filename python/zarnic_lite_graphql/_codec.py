"""How a host reads requests and writes results and failures: json's C
accelerators set up once, and the texts of failures."""
from __future__ import annotations

import json
import json.scanner
from collections.abc import Callable

from ._tools import ToolRequest


def _make_encoder() -> Callable[[object], str]:
    """A JSON writer for results: compact, UTF-8 text as it is, no NaN.
    Made once: `json.dumps` builds its C writer anew on every call, which
    costs more than writing a small result. Without the check for circular
    references (a cycle ends in RecursionError instead), it keeps no state,
    so every thread may share it."""
    encoder = json.JSONEncoder(ensure_ascii=False, allow_nan=False, separators=(",", ":"))
    make = getattr(json.encoder, "c_make_encoder", None)
    if make is None:  # no C accelerator: the plain writer
        return encoder.encode
    write = make(None, encoder.default, json.encoder.encode_basestring, None, ":", ",", False, False,
                 False)
    join = "".join
    return lambda value: join(write(value, 0))


encode_result = _make_encoder()


def make_request_reader() -> Callable[[str], ToolRequest]:
    """A reader of request texts for one thread. The engine writes each
    request as one compact JSON object, so the C scanner reads it directly,
    without `json.loads`'s checks for surrounding white space (which cost
    more than the reading)."""
    make = getattr(json.scanner, "c_make_scanner", None)
    if make is None:
        return json.loads
    scan = make(json.JSONDecoder())
    return lambda text: scan(text, 0)[0]


def error_message(error: BaseException) -> str:
    try:
        return str(error)
    except Exception:
        return "<exception str() failed>"


def error_text(error: BaseException) -> str:
    """"ExceptionType: message", as a traceback's last line shows it."""
    message = error_message(error)
    name = type(error).__name__
    return f"{name}: {message}" if message else name


def encodable(message: str) -> str:
    """The message with every character that UTF-8 cannot carry (a lone
    surrogate) written as its escape."""
    return message.encode("utf-8", "backslashreplace").decode("utf-8")
