"""The audit log: one JSON line per tool call and per request passed
through, saying who called what, how much they sent, how long it took and
how it ended; for a `graphql` call, the fields it ran.

Lines go through `logging` (the logger "zarnic_lite_graphql.audit"), so
that any handler or log shipper takes them; `open_audit_log` adds a file
or standard output as the config asks. Argument values are left out unless
the config asks for them, and even then a value under a key that names a
secret (password, token, key, ...) is replaced. Tokens never appear.
"""
from __future__ import annotations

import json
import logging
import logging.handlers
import re
import sys
import time
from collections.abc import Mapping, Sequence
from typing import Any

LOGGER_NAME = "zarnic_lite_graphql.audit"
REDACTED = "[redacted]"
_SECRET_KEY = re.compile(r"pass|secret|token|key|auth|credential|cookie|session|private",
                         re.IGNORECASE)

OUTCOMES = ("ok", "error", "timeout", "denied", "limited", "cancelled")


def redacted(value: Any) -> Any:
    """`value` with whatever sits under a secret-looking key replaced."""
    if isinstance(value, Mapping):
        return {key: REDACTED if isinstance(key, str) and _SECRET_KEY.search(key) else redacted(item)
                for key, item in value.items()}
    if isinstance(value, list):
        return [redacted(item) for item in value]
    return value


def _timestamp(now: float) -> str:
    seconds = int(now)
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds)) + f".{int((now - seconds) * 1000):03d}Z"


class AuditLog:
    """Writes audit lines to `logger` (the audit logger by default)."""

    def __init__(self, logger: logging.Logger | None = None, *,
                 arguments: bool = False) -> None:
        self.logger = logger if logger is not None else logging.getLogger(LOGGER_NAME)
        self.with_arguments = arguments

    def record(self, *, client: str | None, outcome: str, duration_s: float,
               server: str | None = None, tool: str | None = None, method: str = "tools/call",
               argument_bytes: int = 0, arguments: Any = None,
               fields: Sequence[Mapping[str, Any]] | None = None, error: str | None = None,
               session: str | None = None) -> None:
        """One line. `fields` lists a graphql call's fields, each a mapping
        with "field", "server", "tool" and "outcome"."""
        if not self.logger.isEnabledFor(logging.INFO):
            return
        line: dict[str, Any] = {"time": _timestamp(time.time()), "client": client,
                                "method": method}
        if server is not None:
            line["server"] = server
        if tool is not None:
            line["tool"] = tool
        line["argumentBytes"] = argument_bytes
        line["durationMs"] = round(duration_s * 1000, 3)
        line["outcome"] = outcome
        if error is not None:
            line["error"] = error[:500]
        if fields is not None:
            line["fields"] = [dict(entry) for entry in fields]
        if self.with_arguments and arguments is not None:
            line["arguments"] = redacted(arguments)
        if session is not None:
            line["session"] = session
        self.logger.info(json.dumps(line, ensure_ascii=False, separators=(",", ":"),
                                    default=str))


def open_audit_log(destination: str | None, *, arguments: bool = False) -> AuditLog:
    """The audit log of the config: to the file `destination` ("-" is
    standard output), or, with None, to the audit logger's own handlers
    (none: the lines propagate to the root logger)."""
    logger = logging.getLogger(LOGGER_NAME)
    if destination is not None:
        for old in list(logger.handlers):
            if getattr(old, "_zarnic_audit", False):
                logger.removeHandler(old)
                old.close()
        handler: logging.Handler
        if destination == "-":
            handler = logging.StreamHandler(sys.stdout)
        else:
            # Reopened when a log rotation moves the file away.
            handler = logging.handlers.WatchedFileHandler(destination, encoding="utf-8")
        handler.setFormatter(logging.Formatter("%(message)s"))
        setattr(handler, "_zarnic_audit", True)
        logger.addHandler(handler)
        logger.propagate = False
    logger.setLevel(logging.INFO)
    return AuditLog(logger, arguments=arguments)
