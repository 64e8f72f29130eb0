"""A modern server's list changes, through `subscriptions/listen`.

    lists = changing_lists(session.capabilities)   # nothing to listen for when empty
    listener = ListListener(session, on_notification, lists)
    listener.start()        # one long request, sent again when it ends
    listener.stop()

The listen request asks for the changes of every list the server says can
change (tools, prompts, resources), stays open while the server sends
notifications that carry its id as `io.modelcontextprotocol/subscriptionId`,
and the session hands them on like any other notification. When the
request ends (the server closed it, or its stream broke) it is sent again
after a pause that grows with each short-lived one in a row, until the
session is gone; one that stayed open for `STEADY_S` or more starts the
pauses over.
"""
from __future__ import annotations

import asyncio
import contextlib
import time
from collections.abc import Callable
from typing import Any

from ._errors import McpError, TransportError
from ._session import Session

FIRST_PAUSE_S = 0.5
MAX_PAUSE_S = 30.0
STEADY_S = 60.0     # a subscription open this long was not failing
sleep = asyncio.sleep


# The lists a subscription can follow: (capability, its filter's flag, the
# notification of a change).
LISTS = (("tools", "toolsListChanged", "notifications/tools/list_changed"),
         ("prompts", "promptsListChanged", "notifications/prompts/list_changed"),
         ("resources", "resourcesListChanged", "notifications/resources/list_changed"))


def changing_lists(capabilities: dict[str, Any]) -> list[tuple[str, str]]:
    """The (flag, notification) of each list the server says can change."""
    found = []
    for capability, flag, method in LISTS:
        offered = capabilities.get(capability)
        if isinstance(offered, dict) and offered.get("listChanged") is True:
            found.append((flag, method))
    return found


class ListListener:
    def __init__(self, session: Session,
                 on_notification: Callable[[str, dict[str, Any]], None],
                 lists: list[tuple[str, str]]) -> None:
        self._session = session
        self._on_notification = on_notification
        self._lists = lists
        self._task: asyncio.Task[None] | None = None

    def start(self) -> None:
        self._task = asyncio.ensure_future(self._run())

    def stop(self) -> None:
        if self._task is not None:
            self._task.cancel()
            self._task = None

    async def _run(self) -> None:
        session = self._session
        pause = FIRST_PAUSE_S
        first = True
        while session.alive:
            opened = time.monotonic()
            try:
                await session.request("subscriptions/listen", {"notifications": {
                    flag: True for flag, _ in self._lists}})
                session.log.debug("MCP server %r ended the list subscription", session.server)
            except McpError as error:
                session.log.info("MCP server %r refused subscriptions/listen: %s; its lists "
                                 "are listed again when their freshness runs out",
                                 session.server, error.message)
                return
            except TransportError as error:
                session.log.debug("MCP server %r: the list subscription broke: %s",
                                  session.server, error)
            if not session.alive:
                return
            if not first:
                # Changes may have been missed while no subscription was open.
                for _, method in self._lists:
                    self._on_notification(method, {})
            first = False
            if time.monotonic() - opened >= STEADY_S:
                pause = FIRST_PAUSE_S
            await sleep(pause)
            pause = min(pause * 2, MAX_PAUSE_S)
