"""What the gateway tells: challenges, audit lines, metrics, and limits."""
import json
import logging

import pytest
from prometheus_client.parser import text_string_to_metric_families

from zarnic_lite_graphql.mcp.server.auth import (AuditLog, ClientLimits, GatewayMetrics, Limit,
                                                 LimitExceeded, ServerState, bearer_challenge,
                                                 metadata_path, open_audit_log, redacted)


@pytest.mark.parametrize("resource, path", [
    ("https://gw.example.com/mcp", "/.well-known/oauth-protected-resource/mcp"),
    ("https://gw.example.com/", "/.well-known/oauth-protected-resource"),
    ("https://gw.example.com/team/a/mcp/", "/.well-known/oauth-protected-resource/team/a/mcp"),
])
def test_the_metadata_sits_at_the_well_known_prefix_of_the_resource_path(resource, path):
    assert metadata_path(resource) == path


def test_challenges_name_the_metadata_error_and_scope_quoted():
    url = "https://gw/.well-known/oauth-protected-resource/mcp"
    assert bearer_challenge(resource_metadata=url, scope="mcp") == \
        f'Bearer scope="mcp", resource_metadata="{url}"'
    assert bearer_challenge(resource_metadata=None, error="insufficient_scope",
                            description='needs "mcp:write"\r\n', scope="mcp:write") == \
        'Bearer error="insufficient_scope", error_description="needs \\"mcp:write\\"", ' \
        'scope="mcp:write"'
    assert bearer_challenge(resource_metadata=None) == "Bearer"


@pytest.fixture
def audit_lines(caplog):
    caplog.set_level(logging.INFO, logger="zarnic_lite_graphql.audit")

    def lines():
        return [json.loads(record.getMessage()) for record in caplog.records
                if record.name == "zarnic_lite_graphql.audit"]
    return lines


def test_an_audit_line_per_call_with_the_fields_of_a_graphql_call(audit_lines):
    audit = AuditLog(arguments=False)
    audit.record(client="ci", outcome="ok", duration_s=0.0123, server="notes", tool="read",
                 argument_bytes=17, arguments={"id": 1})
    audit.record(client="ci", outcome="error", duration_s=0.5, tool="graphql", argument_bytes=40,
                 fields=[{"field": "notes_read", "server": "notes", "tool": "read",
                          "outcome": "ok"},
                         {"field": "admin_reset", "server": "admin", "tool": "reset",
                          "outcome": "denied"}])
    first, second = audit_lines()
    assert first["client"] == "ci" and first["server"] == "notes" and first["tool"] == "read"
    assert (first["argumentBytes"], first["durationMs"], first["outcome"]) == (17, 12.3, "ok")
    assert "arguments" not in first and first["time"].endswith("Z")
    assert [f["outcome"] for f in second["fields"]] == ["ok", "denied"]


def test_argument_values_are_logged_only_when_asked_and_never_secrets(audit_lines):
    AuditLog(arguments=True).record(
        client="ci", outcome="ok", duration_s=0, server="s", tool="t",
        arguments={"query": "x", "apiKey": "k-123", "nested": [{"password": "p-456"}]})
    (line,) = audit_lines()
    assert line["arguments"] == {"query": "x", "apiKey": "[redacted]",
                                 "nested": [{"password": "[redacted]"}]}
    assert redacted({"Authorization": "Bearer x"}) == {"Authorization": "[redacted]"}


def test_the_audit_log_goes_to_its_file_and_not_to_the_root_logger(tmp_path, caplog):
    path = tmp_path / "audit.jsonl"
    logger = logging.getLogger("zarnic_lite_graphql.audit")
    try:
        audit = open_audit_log(str(path))
        audit.record(client="a", outcome="ok", duration_s=0.001, server="s", tool="t")
        audit.record(client="b", outcome="denied", duration_s=0, server="s", tool="t")
        for handler in logger.handlers:
            handler.flush()
        lines = [json.loads(line) for line in path.read_text().splitlines()]
        assert [line["client"] for line in lines] == ["a", "b"]
        assert not [r for r in caplog.records if r.name == "zarnic_lite_graphql.audit"]
    finally:
        for handler in list(logger.handlers):
            logger.removeHandler(handler)
            handler.close()
        logger.propagate = True


def test_metrics_parse_with_the_prometheus_parser_and_count_per_server_and_tool():
    metrics = GatewayMetrics()
    metrics.watch_servers(lambda: [ServerState("notes", True, 2), ServerState("admin", False, 0)])
    for outcome in ("ok", "ok", "error", "timeout", "denied"):
        metrics.observe_call("notes", "read", outcome, 0.02)
    metrics.in_flight.inc()
    samples = {}
    for family in text_string_to_metric_families(metrics.render().decode()):
        for sample in family.samples:
            samples[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    read = (("server", "notes"), ("tool", "read"))
    assert samples[("zarnic_gateway_calls_total", read)] == 4
    assert samples[("zarnic_gateway_call_errors_total", read)] == 2
    assert samples[("zarnic_gateway_call_timeouts_total", read)] == 1
    assert samples[("zarnic_gateway_calls_denied_total", read)] == 1
    assert samples[("zarnic_gateway_call_duration_seconds_count", read)] == 4
    assert samples[("zarnic_gateway_call_duration_seconds_bucket", (("le", "0.025"),) + read)] == 4
    assert samples[("zarnic_gateway_calls_in_flight", ())] == 1
    assert samples[("zarnic_gateway_server_up", (("server", "admin"),))] == 0
    assert samples[("zarnic_gateway_server_restarts_total", (("server", "notes"),))] == 2
    # Each gateway counts on its own.
    assert "zarnic_gateway_calls_total{" not in GatewayMetrics().render().decode()


def test_limits_refuse_past_in_flight_and_rate_with_how_long_to_wait():
    now = [100.0]
    limits = ClientLimits(Limit(max_in_flight=2), {"fast": Limit(rate=2, burst=3)},
                          clock=lambda: now[0])
    first, second = limits.acquire("a"), limits.acquire("a")
    with pytest.raises(LimitExceeded) as refused:
        limits.acquire("a")
    assert refused.value.limit == "inFlight" and refused.value.retry_after_header == "1"
    limits.acquire("b").release()  # another client has its own
    first.release()
    first.release()  # a second release changes nothing
    with limits.acquire("a"):
        with pytest.raises(LimitExceeded):
            limits.acquire("a")
    second.release()
    for _ in range(3):
        limits.acquire("fast").release()
    with pytest.raises(LimitExceeded) as refused:
        limits.acquire("fast")
    assert refused.value.limit == "rate" and refused.value.retry_after == pytest.approx(0.5)
    now[0] += 0.5
    limits.acquire("fast").release()
    limits.reconfigure(Limit(), {})
    for _ in range(10):
        limits.acquire("fast")
