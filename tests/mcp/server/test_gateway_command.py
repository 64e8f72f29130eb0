"""`serve --http` with a gateway config as a process: the official SDK
client through the whole OAuth flow with our test authorization server,
SIGHUP reloading without a dropped session, and the refusal to serve
beyond this machine without authentication. Every wait is bounded."""
import json
import os
import signal
import socket
import subprocess
import sys
import time

import httpx
import pytest
from prometheus_client.parser import text_string_to_metric_families

from ..support import descendants
from ..support.authorization_server import AuthorizationServer
from ..support.serve_process import WAIT, child_env, serve_command
from .gateway_rig import INITIALIZE, STATIC, STATIC_VALUES, bearer, config

SDK_CLIENT = os.path.join(os.path.dirname(__file__), os.pardir, "support", "sdk_oauth_client.mjs")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Serving:
    """serve --http running on a free port, its log in a file."""

    def __init__(self, path, document, tmp_path, *flags):
        self.port = free_port()
        if "auth" in document and "issuer" in document["auth"]:
            document["auth"]["resource"] = f"http://127.0.0.1:{self.port}/mcp"
        path.write_text(json.dumps(document))
        self.path = path
        self.log = open(tmp_path / "serve.log", "w+b")
        env = dict(child_env(), **{env: STATIC_VALUES[name] for name, env in STATIC.items()})
        self.process = subprocess.Popen(
            [*serve_command(path), "--http", str(self.port), *flags], stdin=subprocess.DEVNULL,
            stdout=self.log, stderr=self.log, env=env)
        deadline = time.monotonic() + WAIT
        while True:
            assert self.process.poll() is None, self.text()
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                assert time.monotonic() < deadline, "serve --http never listened"
                time.sleep(0.05)
        self.url = f"http://127.0.0.1:{self.port}/mcp"

    def text(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def stop(self):
        below = descendants(self.process.pid)
        self.process.terminate()
        assert self.process.wait(WAIT) == 0, self.text()
        for pid in below:
            assert not os.path.exists(f"/proc/{pid}"), f"left behind: {below[pid]}"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(WAIT)
        self.log.close()


def test_the_sdk_client_completes_the_oauth_flow_against_the_gateway(mcp_peers, tmp_path):
    with AuthorizationServer() as issuer:
        issuer.register("agent-1", "agent-1-secret", ["mcp:read"])
        with Serving(tmp_path / "mcp.json", config(issuer), tmp_path, "-v") as served:
            done = subprocess.run(
                ["node", SDK_CLIENT, str(mcp_peers), served.url, issuer.issuer, "agent-1",
                 "agent-1-secret", "mcp:read", "mutation { notes_read notes_write }"],
                capture_output=True, text=True, timeout=WAIT, env=child_env())
            assert done.returncode == 0, done.stderr[-3000:] + served.text()[-3000:]
            got = json.loads(done.stdout)
            # The tools passed through one by one: only those mcp:read allows.
            assert got["tools"] == ["graphql", "graphql_schema", "notes_read", "admin_stats"]
            data = got["result"]["structuredContent"]["data"]
            assert data["notes_read"]["tool"] == "read"
            assert data["notes_write"]["isError"] is True  # mcp:read grants reads only
            assert issuer.hits["token"] == 1
            served.stop()
            assert "agent-1-secret" not in served.text()


def test_sighup_reloads_the_policies_and_keeps_sessions(tmp_path):
    document = config()
    with Serving(tmp_path / "mcp.json", document, tmp_path) as served:
        with httpx.Client(timeout=WAIT,
                          headers={"Accept": "application/json, text/event-stream"}) as client:
            ops = bearer(STATIC_VALUES["ops"])
            answer = client.post(served.url, json=INITIALIZE, headers=ops)
            assert answer.status_code == 200, served.text()
            session = {**ops, "Mcp-Session-Id": answer.headers["mcp-session-id"]}
            document["policies"]["ops"]["servers"] = ["notes"]  # ops now sees notes only
            served.path.write_text(json.dumps(document))
            served.process.send_signal(signal.SIGHUP)
            deadline = time.monotonic() + WAIT
            while "reloaded" not in served.text():
                assert time.monotonic() < deadline and served.process.poll() is None
                time.sleep(0.05)
            listed = client.post(served.url, headers=session, json={
                "jsonrpc": "2.0", "id": 1, "method": "tools/call",
                "params": {"name": "graphql_schema", "arguments": {}}})
            assert listed.status_code == 200
            fields = listed.json()["result"]["structuredContent"]["fields"]
            assert {field["server"] for field in fields} == {"notes"}
        served.stop()


def test_metrics_on_their_own_port_need_no_token(tmp_path):
    metrics_port = free_port()
    with Serving(tmp_path / "mcp.json", config(), tmp_path, "--metrics-port",
                 str(metrics_port)) as served:
        url = f"http://127.0.0.1:{metrics_port}/metrics"
        deadline = time.monotonic() + WAIT
        while True:
            try:
                answer = httpx.get(url, timeout=WAIT)
                break
            except httpx.TransportError:
                assert time.monotonic() < deadline, served.text()
                time.sleep(0.05)
        assert answer.status_code == 200
        names = {family.name for family in text_string_to_metric_families(answer.text)}
        assert {"zarnic_gateway_calls", "zarnic_gateway_server_up"} <= names
        assert httpx.get(f"{served.url[:-4]}/metrics", timeout=WAIT).status_code == 401
        served.stop()


@pytest.mark.parametrize("flags, status, said", [
    ([], 2, "refusing to serve 0.0.0.0 without authentication"),
    (["--allow-unauthenticated"], None, "WARNING: serving 0.0.0.0 without authentication"),
])
def test_a_non_loopback_address_without_auth_is_refused_unless_allowed(tmp_path, flags, status,
                                                                      said):
    path = tmp_path / "mcp.json"
    document = config()
    del document["auth"], document["policies"]
    path.write_text(json.dumps(document))
    port = free_port()
    process = subprocess.Popen([*serve_command(path), "--http", str(port), "--host", "0.0.0.0",
                                *flags], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, env=child_env())
    try:
        if status is not None:
            out, _ = process.communicate(timeout=WAIT)
            assert process.returncode == status and said in out.decode()
            return
        line = process.stdout.readline().decode()
        assert said in line
    finally:
        if process.poll() is None:
            process.terminate()
            process.wait(WAIT)
        process.stdout.close()
