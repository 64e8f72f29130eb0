"""The conformance harness judges what the suite wrote as the suite does: the
baselines it reads, the verdict per scenario, the baselines it writes, and
the queries the client wrapper sends. (The runs themselves are
`tools/dev conformance`.)"""
import importlib.util
import json
import pathlib
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent


def load(name):
    spec = importlib.util.spec_from_file_location(f"conformance_{name}", HERE / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # dataclasses look their module up there
    spec.loader.exec_module(module)
    return module


run = load("run")
client = load("client")


@pytest.mark.parametrize("text, mode, expected", [
    ("server:\n  - a\n  # a comment\n  - 'b'  # why\nclient:\n  - c\n", "server", {"a", "b"}),
    ("server:\n  - a\nclient:\n  - auth/x\n", "client", {"auth/x"}),
    ("# nothing fails\nserver: []\n", "server", set()),
    ("", "client", set()),
])
def test_baselines_read_the_suites_format(tmp_path, text, mode, expected):
    path = tmp_path / "b.yml"
    path.write_text(text)
    assert run.read_baseline(path, mode) == expected


@pytest.mark.parametrize("text, message", [
    ("servers:\n  - a\n", "b.yml:1: expected 'client:' or 'server:'"),
    ("  - a\n", "b.yml:1: expected '- scenario' under a key"),
    ("server:\n  a\n", "b.yml:2: expected '- scenario' under a key"),
])
def test_a_malformed_baseline_is_an_error_naming_the_line(tmp_path, text, message):
    path = tmp_path / "b.yml"
    path.write_text(text)
    with pytest.raises(run.RunError, match=message):
        run.read_baseline(path, "server")


def write_checks(folder, name, statuses):
    folder.mkdir(parents=True)
    (folder / "checks.json").write_text(json.dumps(
        [{"id": f"c{n}", "status": status} for n, status in enumerate(statuses)]))


def test_a_scenario_fails_on_a_failed_or_warning_check_or_without_checks(tmp_path):
    output, log = tmp_path / "out", tmp_path / "suite.log"
    write_checks(output / "server-ping-2026-12-18T00-46-21-210Z", "ping", ["SUCCESS", "INFO"])
    write_checks(output / "server-tools-list-2026-12-18T00-46-21-211Z", "tools-list", ["SUCCESS", "WARNING"])
    write_checks(output / "server-caching-2026-12-18T00-46-21-212Z", "caching", ["FAILURE"])
    write_checks(output / "server-sep-2640-skills-2026-12-18T00-46-21-213Z", "skills", [])
    log.write_text("✓ ping: 1 passed, 0 failed\n✗ server-stateless: 0 passed, 1 failed\n")
    results = run.collect(run.Run("fixture", "0.2", None), output, log)
    assert results == {"ping": True, "tools-list": False, "caching": False,
                       "sep-2640-skills": True, "server-stateless": False}


def test_client_scenario_names_keep_their_folders(tmp_path):
    output, log = tmp_path / "out", tmp_path / "suite.log"
    write_checks(output / "auth" / "metadata-default-2026-12-18T00-49-11-842Z", "m", ["FAILURE"])
    log.write_text("")
    assert run.collect(run.Run("client", "0.1", None), output, log) == {"auth/metadata-default": False}


def test_the_verdict_against_a_baseline():
    outcome = run.Outcome(run.Run("client", "0.1", None),
                          results={"a": True, "b": False, "c": False, "d": True},
                          expected={"b", "d", "gone"})
    assert (outcome.unexpected, outcome.stale, outcome.missing) == (["c"], ["d"], ["gone"])
    assert outcome.count_line.startswith(
        "client 0.1.16: 2 of 4 passed (1 not in the baseline; 1 in the baseline now pass; "
        "1 in the baseline did not run: gone)")


def test_baselines_written_through_serve_say_what_fails_directly_too(tmp_path, monkeypatch):
    monkeypatch.setattr(run, "BASELINES", tmp_path)
    target = run.Run("serve-http", "0.2", "2026-07-28")
    outcome = run.Outcome(target, results={"ping": True, "tools-list": False, "tasks": False})
    run.write_baseline(outcome, direct={"tasks"})
    written = (tmp_path / "serve-http-0.2.0-alpha.12-2026-07-28.yml").read_text()
    assert written.split("server:\n", 1)[1] == (
        "  # fails directly too\n  - tasks\n"
        "  # gateway does not pass through yet\n  - tools-list\n")
    assert run.read_baseline(tmp_path / target.baseline.name, "server") == {"tasks", "tools-list"}
    run.write_baseline(run.Outcome(target, results={"ping": True}), direct=set())
    assert run.read_baseline(tmp_path / target.baseline.name, "server") == set()


@pytest.mark.parametrize("arguments, query, variables", [
    ({}, "{ conformance_ping }", {}),
    ({"a": 1, "b": {"x": [1]}}, "{ conformance_ping(a: $v0, b: $v1) }", {"v0": 1, "v1": {"x": [1]}}),
])
def test_the_client_passes_arguments_as_variables(arguments, query, variables):
    assert client.query_for("conformance_ping", arguments) == (query, variables)


def test_the_client_refuses_an_argument_graphql_cannot_name():
    with pytest.raises(ValueError, match="'my-arg' cannot be written in GraphQL"):
        client.query_for("conformance_ping", {"my-arg": 1})


@pytest.mark.parametrize("schema, value", [
    ({"type": "number"}, 1),
    ({"type": "string", "enum": ["x", "y"]}, "x"),
    ({"type": ["null", "boolean"]}, True),
    ({"type": "object", "default": {"k": 1}}, {"k": 1}),
    (None, "test"),
])
def test_the_client_makes_up_a_value_of_the_asked_type(schema, value):
    assert client.made_up_value(schema) == value
