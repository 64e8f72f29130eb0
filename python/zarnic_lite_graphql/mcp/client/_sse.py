"""An incremental decoder for Server-Sent Events (the `text/event-stream`
format), as MCP servers send them over HTTP.

    decoder = SseDecoder()
    for chunk in body_chunks:             # bytes, cut anywhere
        for event in decoder.feed(chunk):
            handle(event.data)
    decoder.finish()                      # an event left without its blank line is dropped

It follows the stream interpretation rules of the HTML standard: lines end in
CRLF, LF or CR; a line is `field: value` (one space after the colon is
dropped); `data` lines join with "\\n"; a blank line dispatches; lines
starting with ':' are comments; an event with no data is not dispatched, yet
its `id` and `retry` still take effect. One decoder reads one stream, on one
task at a time.
"""
import codecs
import re
from dataclasses import dataclass
from ._errors import SseError

# An event larger than this is a broken or hostile stream, not a message: the
# decoder refuses it rather than buffer without bound.
MAX_EVENT_CHARS = 64 * 1024 * 1024

_LINE_END = re.compile(r"\r\n|\r|\n")


@dataclass(frozen=True, slots=True)
class SseEvent:
    event: str        # "message" unless the stream named another type
    data: str
    id: str | None    # the last event id in effect when this event was dispatched


class SseDecoder:
    __slots__ = ("_utf8", "_pending", "_pending_chars", "_data", "_data_chars", "_event",
                 "_seen_data", "_first", "last_event_id", "retry_ms")

    def __init__(self) -> None:
        self._utf8 = codecs.getincrementaldecoder("utf-8")("replace")
        # The start of a line whose end has not arrived, in pieces, so that a
        # long line arriving in many chunks is joined once, not once per chunk.
        self._pending: list[str] = []
        self._pending_chars = 0
        self._data: list[str] = []
        self._data_chars = 0
        self._event = ""
        self._seen_data = False
        self._first = True            # a byte order mark may open the stream, once
        self.last_event_id: str | None = None
        self.retry_ms: int | None = None

    def feed(self, chunk: bytes) -> list[SseEvent]:
        return self._feed_text(self._utf8.decode(chunk))

    def finish(self) -> list[SseEvent]:
        """Ends the stream. A last line without its end still counts as a line,
        but an event without the blank line after it is discarded, as the
        standard says."""
        text = self._utf8.decode(b"", final=True)
        events = self._feed_text(text)
        if self._pending:
            line = "".join(self._pending)
            self._pending, self._pending_chars = [], 0
            self._take_line(line[:-1] if line.endswith("\r") else line, events)
        self._reset_event()
        return events

    def _feed_text(self, text: str) -> list[SseEvent]:
        if self._first and text:
            self._first = False
            if text[0] == "\ufeff":
                text = text[1:]
        events: list[SseEvent] = []
        if not text:
            return events
        if self._pending:
            if _LINE_END.search(text) is None and not self._pending[-1].endswith("\r"):
                self._keep(text)
                return events
            text = "".join(self._pending) + text
            self._pending, self._pending_chars = [], 0
        start = 0
        for match in _LINE_END.finditer(text):
            if match.group() == "\r" and match.end() == len(text):
                # A CR at the very end may be the first half of a CRLF in the
                # next chunk: keep it until that chunk decides.
                break
            self._take_line(text[start:match.start()], events)
            start = match.end()
        if start < len(text):
            self._keep(text[start:])
        return events

    def _keep(self, piece: str) -> None:
        self._pending.append(piece)
        self._pending_chars += len(piece)
        if self._pending_chars + self._data_chars > MAX_EVENT_CHARS:
            raise SseError(f"an event stream event is longer than {MAX_EVENT_CHARS} characters")

    def _take_line(self, line: str, events: list[SseEvent]) -> None:
        if not line:
            if self._seen_data:
                events.append(SseEvent(self._event or "message", "\n".join(self._data),
                                       self.last_event_id))
            self._reset_event()
            return
        if line[0] == ":":
            return
        name, colon, value = line.partition(":")
        if colon and value.startswith(" "):
            value = value[1:]
        if name == "data":
            self._data.append(value)
            self._data_chars += len(value) + 1
            self._seen_data = True
            if self._data_chars > MAX_EVENT_CHARS:
                raise SseError(f"an event stream event is longer than {MAX_EVENT_CHARS} characters")
        elif name == "event":
            self._event = value
        elif name == "id":
            if "\0" not in value:
                self.last_event_id = value
        elif name == "retry":
            if value.isascii() and value.isdigit():
                self.retry_ms = int(value)

    def _reset_event(self) -> None:
        self._data = []
        self._data_chars = 0
        self._event = ""
        self._seen_data = False
