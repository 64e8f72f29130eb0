"""Signing in through the host and the command line: McpHost with an
`authorize` callable and a token store, `login` in a process of its own
(its URL opened by the test as a browser would) and `logout`."""
import asyncio
import json
import os
import stat
import sys

import httpx
import pytest

pytest.importorskip("uvicorn", reason="the test authorization server needs uvicorn")
pytest.importorskip("authlib", reason="signing in needs Authlib")

from zarnic_lite_graphql.mcp.client import McpHost, ServerStartError  # noqa: E402
from zarnic_lite_graphql.mcp.client.oauth import FileTokenStore, MemoryTokenStore  # noqa: E402

from .auth_server import AuthServer, running  # noqa: E402
from .support import fetch_redirect, run  # noqa: E402

BOUND_S = 30.0


def config_of(server: AuthServer, oauth: object = None) -> dict:
    entry: dict = {"type": "http", "url": server.mcp_url}
    if oauth is not None:
        entry["oauth"] = oauth
    return {"mcpServers": {"remote": entry}}


def test_host_signs_in_with_its_authorize_callable():
    server = AuthServer(mcp_tools=True)

    async def scenario() -> None:
        async with running(server):
            async with McpHost(config_of(server), authorize=fetch_redirect,
                               token_store=MemoryTokenStore()) as host:
                answer = json.loads(await host.execute("{ remote_whoami }"))
                assert answer["data"]["remote_whoami"].startswith("client-")
            assert server.count("authorize") == 1
    run(scenario)


def test_a_refresh_under_fifty_calls_in_flight_answers_each_once():
    server = AuthServer(mcp_tools=True, revoke_at_call=10)

    async def scenario() -> None:
        async with running(server):
            async with McpHost(config_of(server), authorize=fetch_redirect,
                               token_store=MemoryTokenStore()) as host:
                query = "{ " + " ".join(f"c{i}: remote_whoami" for i in range(50)) + " }"
                answer = json.loads(await host.execute(query))
            assert answer["errors"] == []
            assert all(value.startswith("client-") for value in answer["data"].values())
            assert server.count("call-ok") == 50          # each call went through once
            assert server.count("refresh_token") == 1
            assert server.count("authorize") == 1
    run(scenario)


def test_host_that_cannot_ask_fails_at_start_asking_for_login():
    server = AuthServer(mcp_tools=True)

    async def scenario() -> None:
        async with running(server):
            with pytest.raises(ServerStartError, match="run `python -m zarnic_lite_graphql "
                                                       "login --config FILE remote` first"):
                async with McpHost(config_of(server, {}), interactive=False,
                                   token_store=MemoryTokenStore()):
                    pass
            assert server.count("authorize") == 0
    run(scenario)


def _environ(state) -> dict:
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY",
                                                          "BROWSER")}
    env["XDG_STATE_HOME"] = str(state)
    return env


async def _command(env: dict, *args: str, browse: bool = False) -> tuple[int, str]:
    process = await asyncio.create_subprocess_exec(
        sys.executable, "-m", "zarnic_lite_graphql", *args, env=env,
        stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.DEVNULL,
        stderr=asyncio.subprocess.PIPE)
    lines: list[str] = []
    try:
        async with asyncio.timeout(BOUND_S):
            assert process.stderr is not None
            async for raw in process.stderr:
                line = raw.decode().rstrip("\n")
                lines.append(line)
                if browse and line.startswith("  http"):
                    # The browser's part: open the URL, follow it back home.
                    async with httpx.AsyncClient(trust_env=False) as client:
                        back = await client.get(await fetch_redirect(line.strip()))
                        assert back.status_code == 200
            return await process.wait(), "\n".join(lines)
    finally:
        if process.returncode is None:
            process.kill()
            await process.wait()


def test_login_keeps_tokens_that_later_runs_use_and_logout_forgets_them(tmp_path):
    server = AuthServer(mcp_tools=True)
    state = tmp_path / "state"

    async def scenario() -> None:
        async with running(server):
            config = tmp_path / "mcp.json"
            config.write_text(json.dumps(config_of(server, {"consentTimeout": 20})))
            env = _environ(state)
            status, text = await _command(env, "login", "--config", str(config), "remote",
                                          browse=True)
            assert (status, text.splitlines()[-1]) == (0, "signed in to 'remote'"), text
            folder = state / "zarnic-lite-graphql" / "oauth"
            records = list(folder.iterdir())
            assert len(records) == 1
            assert stat.S_IMODE(folder.stat().st_mode) == 0o700
            assert stat.S_IMODE(records[0].stat().st_mode) == 0o600
            # A later run, which cannot ask anyone, finds the tokens.
            async with McpHost(str(config), interactive=False,
                               token_store=FileTokenStore(folder)) as host:
                assert "remote_whoami" in [info.field_name for info in host.fields()]
            assert server.count("authorize") == 1
            status, text = await _command(env, "logout", "--config", str(config), "remote")
            assert status == 0 and list(folder.iterdir()) == [], text
            status, text = await _command(env, "login", "--config", str(config), "nobody")
            assert status == 2 and "no server 'nobody'" in text
    run(scenario)


def test_serve_over_http_with_no_terminal_fails_at_start_asking_for_login(tmp_path):
    pytest.importorskip("starlette", reason="serve --http needs starlette")
    server = AuthServer(mcp_tools=True)

    async def scenario() -> None:
        async with running(server):
            config = tmp_path / "mcp.json"
            config.write_text(json.dumps(config_of(server)))
            status, text = await _command(_environ(tmp_path / "state"), "serve", "--config",
                                          str(config), "--http", "1")
            assert status == 2, text
            assert f"run `python -m zarnic_lite_graphql login --config {config} remote` " \
                   "first" in text
            assert server.count("authorize") == 0
    run(scenario)
