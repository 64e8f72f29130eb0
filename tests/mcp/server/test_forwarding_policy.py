"""What a server behind `serve` sends outside any call (a log line, a
roots question) goes only to clients whose policy allows that server."""
import asyncio
from types import SimpleNamespace

import pytest

from zarnic_lite_graphql.mcp.server._forwarding import DownstreamCall, Forwarder


class _Only:
    """A caller whose policy allows one server."""

    def __init__(self, server):
        self.view = SimpleNamespace(allows_server=lambda name: name == server,
                                    allows_method=lambda name, method: name == server)


class _Client:
    def __init__(self, caller, capabilities=None):
        self.caller, self.closed = caller, False
        self.client_capabilities = capabilities or {}
        self.heard, self.asked = [], []

    def notify(self, method, params, related=None):
        self.heard.append(method)

    async def request_client(self, method, params, related=None):
        self.asked.append(method)
        return {"roots": []}


@pytest.fixture
def forwarder():
    forwarder = Forwarder("all")
    allowed, barred, anyone = _Client(_Only("a")), _Client(_Only("b")), _Client(None)
    forwarder._clients[:] = [allowed, barred, anyone]
    return forwarder, allowed, barred, anyone


def test_a_log_line_of_no_call_reaches_only_clients_allowed_that_server(forwarder):
    forwarder, allowed, barred, anyone = forwarder
    forwarder._server_notification("a", "notifications/message", {"level": "info", "data": "x"})
    assert (allowed.heard, barred.heard, anyone.heard) == (["notifications/message"], [],
                                                           ["notifications/message"])


def test_a_graphql_call_of_a_barred_client_is_not_where_the_servers_lines_go(forwarder):
    forwarder, allowed, barred, _ = forwarder
    forwarder._calls.append(DownstreamCall(barred, 1, "tools/call", graphql=True,
                                           caller=barred.caller))
    assert forwarder.client_for("a") is None
    forwarder._calls.append(DownstreamCall(allowed, 2, "tools/call", graphql=True,
                                           caller=allowed.caller))
    assert forwarder.client_for("a").client is allowed


def test_roots_are_asked_only_of_a_client_allowed_the_server(forwarder):
    forwarder, allowed, barred, anyone = forwarder
    forwarder._clients[:] = [allowed, barred]
    for client in (allowed, barred):
        client.client_capabilities = {"roots": {}}
    assert asyncio.run(forwarder._roots("a", {})) == {"roots": []}
    assert (allowed.asked, barred.asked) == (["roots/list"], [])
