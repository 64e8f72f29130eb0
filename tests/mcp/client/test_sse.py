"""The event stream decoder, fed whole, byte by byte and cut at every point."""
import pytest

from zarnic_lite_graphql.mcp.client import _sse
from zarnic_lite_graphql.mcp.client._sse import SseDecoder, SseError, SseEvent


def decode(chunks: list[bytes]) -> tuple[list[SseEvent], SseDecoder]:
    decoder = SseDecoder()
    events: list[SseEvent] = []
    for chunk in chunks:
        events += decoder.feed(chunk)
    events += decoder.finish()
    return events, decoder


STREAMS = [
    # (stream, events as (event, data, id), last id, retry)
    (b"data: {\"a\":1}\n\n", [("message", '{"a":1}', None)], None, None),
    (b"id: 7\ndata\ndata: one\ndata:two\ndata:  three\n\n",
     [("message", "\none\ntwo\n three", "7")], "7", None),
    (b"\xef\xbb\xbfevent: note\r\ndata: x\r\n\r\n: a comment\r\ndata: y\r\rdata: z\r\n\n",
     [("note", "x", None), ("message", "y", None), ("message", "z", None)], None, None),
    # An event with no data is not dispatched, but its id and retry take effect;
    # an event without the blank line after it is dropped at the end.
    (b"id: 1\nretry: 250\n\nevent: e\n\ndata: kept\n\nid: 2\ndata: cut off",
     [("message", "kept", "1")], "2", 250),
    (b"retry: soon\nid: a\0b\nunknown: field\ndata: \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\n\n",
     [("message", "\u00e9\u20ac\U0001F600", None)], None, None),
    (b"", [], None, None),
]


@pytest.mark.parametrize("stream, expected, last_id, retry", STREAMS)
def test_any_cut_gives_the_same_events(stream: bytes, expected: list[tuple[str, str, str | None]],
                                       last_id: str | None, retry: int | None) -> None:
    cuts = [[stream], [stream[i:i + 1] for i in range(len(stream))]]
    cuts += [[stream[:i], stream[i:]] for i in range(1, len(stream))]
    for chunks in cuts:
        events, decoder = decode(chunks)
        assert [(e.event, e.data, e.id) for e in events] == expected, chunks
        assert (decoder.last_event_id, decoder.retry_ms) == (last_id, retry)


def test_a_cr_at_a_chunk_end_waits_for_the_next_chunk() -> None:
    decoder = SseDecoder()
    assert decoder.feed(b"data: a\r") == []
    assert decoder.feed(b"\n") == []           # CRLF is one line end, not two
    assert [e.data for e in decoder.feed(b"\r\n")] == ["a"]


def test_events_over_the_bound_are_refused(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(_sse, "MAX_EVENT_CHARS", 100)
    one_line = SseDecoder()
    one_line.feed(b"data: " + b"x" * 60)
    with pytest.raises(SseError, match="longer than 100"):
        one_line.feed(b"x" * 60)
    many_lines = SseDecoder()
    with pytest.raises(SseError, match="longer than 100"):
        many_lines.feed(b"data: xxxxxxxxxx\n" * 20)
    # Within the bound, the same decoder goes on after each event.
    fine = SseDecoder()
    assert len(fine.feed(b"data: xxxxxxxxxx\n\n" * 20)) == 20
