"""The gateway's figures in Prometheus's text format: calls, errors and
time-outs per server and tool, call latency, calls in flight, the servers
up and their restarts, refused requests. They live in a registry of their
own, so that two gateways in one process (tests) never mix their counts,
and nothing else registered in the process shows up."""
from __future__ import annotations

from collections.abc import Callable, Iterable, Sequence
from typing import NamedTuple

from prometheus_client import CollectorRegistry, Counter, Gauge, Histogram
from prometheus_client.exposition import CONTENT_TYPE_LATEST, generate_latest
from prometheus_client.metrics_core import CounterMetricFamily, GaugeMetricFamily, Metric
from prometheus_client.registry import Collector

CONTENT_TYPE = CONTENT_TYPE_LATEST
PREFIX = "zarnic_gateway"
LATENCY_BUCKETS = (0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0,
                   10.0, 30.0, 60.0)


MCP_METHODS = frozenset({
    "initialize", "ping", "tools/list", "tools/call", "resources/list", "resources/read",
    "resources/templates/list", "resources/subscribe", "resources/unsubscribe", "prompts/list",
    "prompts/get", "completion/complete", "logging/setLevel"})


class ServerState(NamedTuple):
    """One server behind the gateway, as a scrape sees it."""

    name: str
    up: bool
    restarts: int


class _ServerCollector(Collector):
    def __init__(self, read: Callable[[], Sequence[ServerState]]) -> None:
        self._read = read

    def collect(self) -> Iterable[Metric]:
        up = GaugeMetricFamily(f"{PREFIX}_server_up", "Whether a server behind the gateway runs",
                               labels=["server"])
        restarts = CounterMetricFamily(f"{PREFIX}_server_restarts",
                                       "Restarts of a server behind the gateway",
                                       labels=["server"])
        for state in self._read():
            up.add_metric([state.name], 1.0 if state.up else 0.0)
            restarts.add_metric([state.name], float(state.restarts))
        return [up, restarts]


class GatewayMetrics:
    """The counters the gateway updates, and the text a scrape gets."""

    def __init__(self) -> None:
        self.registry = CollectorRegistry(auto_describe=True)
        labels = ["server", "tool"]
        self.calls = Counter(f"{PREFIX}_calls", "Tool calls made through the gateway", labels,
                             registry=self.registry)
        self.errors = Counter(f"{PREFIX}_call_errors", "Tool calls that failed (time-outs too)",
                              labels, registry=self.registry)
        self.timeouts = Counter(f"{PREFIX}_call_timeouts", "Tool calls that ran out of time",
                                labels, registry=self.registry)
        self.denied = Counter(f"{PREFIX}_calls_denied", "Tool calls the policy refused", labels,
                              registry=self.registry)
        self.latency = Histogram(f"{PREFIX}_call_duration_seconds", "Tool call latency", labels,
                                 buckets=LATENCY_BUCKETS, registry=self.registry)
        self.in_flight = Gauge(f"{PREFIX}_calls_in_flight", "Requests being handled now",
                               registry=self.registry)
        self.requests = Counter(f"{PREFIX}_requests", "MCP requests by method", ["method"],
                                registry=self.registry)
        self.auth_failures = Counter(f"{PREFIX}_auth_failures",
                                     "HTTP requests refused for their credentials", ["reason"],
                                     registry=self.registry)
        self.limited = Counter(f"{PREFIX}_limited", "Requests refused by a client's limits",
                               ["limit"], registry=self.registry)
        self._servers: _ServerCollector | None = None

    def watch_servers(self, read: Callable[[], Sequence[ServerState]]) -> None:
        """Reports the servers `read` returns at each scrape."""
        if self._servers is not None:
            self.registry.unregister(self._servers)
        self._servers = _ServerCollector(read)
        self.registry.register(self._servers)

    def count_request(self, method: object) -> None:
        """One MCP request; methods outside MCP's own count as "other", so
        that no client can grow the label set."""
        self.requests.labels(method if method in MCP_METHODS else "other").inc()

    def observe_call(self, server: str, tool: str, outcome: str, duration_s: float) -> None:
        """One tool call that reached (or was meant for) a server; outcome
        as in the audit log."""
        if outcome == "denied":
            self.denied.labels(server, tool).inc()
            return
        self.calls.labels(server, tool).inc()
        self.latency.labels(server, tool).observe(duration_s)
        if outcome in ("error", "timeout"):
            self.errors.labels(server, tool).inc()
        if outcome == "timeout":
            self.timeouts.labels(server, tool).inc()

    def render(self) -> bytes:
        return generate_latest(self.registry)
