"""The consent step of the authorization code flow: showing the person the
authorization URL and getting back the redirect it led to.

By default the URL opens in the system browser, or is printed to stderr
when there is none, and the redirect arrives at the loopback listener. A
host may pass its own `authorize` callable instead: it is given the URL and
returns (or awaits) the URL of the redirect it reached. Either way the wait
has a bound."""
import asyncio
import inspect
import os
import sys
import threading
import webbrowser
from collections.abc import Awaitable, Callable

from ._errors import ConsentTimeout, OAuthError, SignInRequired
from ._loopback import LoopbackListener
from ._urls import shown

Authorize = Callable[[str], Awaitable[str] | str]


def browser_available() -> bool:
    if sys.platform in ("darwin", "win32"):
        return True
    if not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")
            or os.environ.get("BROWSER")):
        return False
    try:
        webbrowser.get()
    except webbrowser.Error:
        return False
    return True


def can_consent() -> bool:
    """Whether this process can ask a person: a browser, or a terminal to
    print the URL on."""
    return browser_available() or sys.stderr.isatty()


async def default_authorize(url: str, told_interactive: bool = False) -> None:
    """Opens the URL in the system browser, else prints it; the redirect
    comes back to the loopback listener. `told_interactive`: the caller says
    a person reads stderr (as `login` does), whatever it is connected to."""
    if not told_interactive and not can_consent():
        raise SignInRequired("signing in needs a browser or a terminal, and this process has "
                             "neither; run `python -m zarnic_lite_graphql login` first")
    opened = False
    if browser_available():
        opened = await asyncio.to_thread(webbrowser.open, url)
    if not opened:
        print(f"To sign in, open this URL in a browser:\n  {url}", file=sys.stderr, flush=True)


async def _in_daemon_thread(function: Authorize, url: str) -> object:
    """Runs a plain consent function in a thread of its own, so that the loop
    goes on while it waits (for a person, or on the network). A daemon
    thread: one that never returns, past the consent's bound, does not keep
    the process from ending, as a pool's thread would."""
    loop = asyncio.get_running_loop()
    done: asyncio.Future[object] = loop.create_future()

    def settle(outcome: object, failed: bool) -> None:
        if done.done():
            return
        if failed:
            assert isinstance(outcome, BaseException)
            done.set_exception(outcome)
        else:
            done.set_result(outcome)

    def work() -> None:
        outcome: object
        try:
            outcome, failed = function(url), False
        except BaseException as error:  # noqa: BLE001 - handed to the awaiting task
            outcome, failed = error, True
        try:
            loop.call_soon_threadsafe(settle, outcome, failed)
        except RuntimeError:
            pass        # the loop has closed: nobody waits any more
    threading.Thread(target=work, name="zarnic-consent", daemon=True).start()
    return await done


async def obtain_redirect(url: str, listener: LoopbackListener, authorize: Authorize | None,
                          bound: float, server: str, told_interactive: bool = False) -> str:
    """Runs the consent step and returns the redirect URL."""
    async def consent() -> str:
        if authorize is None:
            await default_authorize(url, told_interactive)
            return await listener.wait()
        if inspect.iscoroutinefunction(authorize):
            got = await authorize(url)
        else:
            got = await _in_daemon_thread(authorize, url)
            if inspect.isawaitable(got):
                got = await got
        if got is None:
            # A callable that only opens the URL: the redirect comes to the listener.
            return await listener.wait()
        if not isinstance(got, str):
            raise OAuthError(f"server {server!r}: the authorize callable returned "
                             f"{type(got).__name__}, not the redirect URL")
        return got
    try:
        async with asyncio.timeout(bound):
            return await consent()
    except TimeoutError:
        raise ConsentTimeout(f"server {server!r}: the sign-in at {shown(url)} was not "
                             f"completed within {bound:g} s") from None
