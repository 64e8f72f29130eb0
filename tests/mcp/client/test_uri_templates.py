"""Which URIs a server's RFC 6570 URI template takes, for routing a read of
a resource that no server listed."""
import subprocess
import sys
import textwrap

import pytest

from zarnic_lite_graphql.mcp.client._server_features import template_matches

from ..support.serve_process import child_env


@pytest.mark.parametrize("template, uri, matches", [
    ("file:///{path}", "file:///notes", True),
    ("file:///{path}", "file:///a/b", False),
    ("file:///{+path}", "file:///a/b", True),
    ("test://template/{id}/data", "test://template/7/data", True),
    ("test://template/{id}/data", "test://template/7/other", False),
    ("db://{table}{?limit,offset}", "db://users?limit=1&offset=2", True),
    ("db://{table}{?limit,offset}", "db://users", True),
    ("doc://x{#frag}", "doc://x#top", True),
    ("doc://x{#a}{#b}", "doc://x#one", False),
    ("doc://x{#a}{#b}", "doc://x#one#two", True),
    ("files://{/a}{/b}", "files:///one/two", True),
    ("name://{a}{b}{c}", "name://abc", True),
    ("name://{a}{.ext}", "name://report.pdf", True),
    ("name://{a}{.ext}", "name://a/b.pdf", False),
    ("name://{a}{b}{c}{d}{e}{f}{g}{h}x", "name://" + "a" * 40 + "x", True),
    ("path://{/a}{?q}{/b}{?r}{/c}{?s}", "path:///a?q=1/b", True),
    ("broken://{a", "broken://{a", True),
    ("x://{a}{/b}{?c}{.d}{;e}{+f}", "x://a/b?c#d", True),
    ("x://{a}{/b}{?c}{.d}{;e}", "x://a/b?c#d", False),
    ("x://{a}{b}{c}{d}{e}{f}", "x://a/b", False),
    ("x://{/a}{/b}{/c}{/d}{/e}z", "x:///1/2/3/4/5/6z", True),
    ("x://{?a}{.b}{;c}{/d}{?e}", "x://a", False),
    ("x://{+a}", "", False),
])
def test_a_template_takes_the_uris_it_can_expand_to(template, uri, matches):
    assert template_matches(template, uri) is matches


def test_no_template_can_make_a_match_slow():
    """Templates of many variables, side by side or between texts, against
    a URI they do not take: a backtracking match takes minutes on each. In
    a process of its own, with a bound."""
    script = textwrap.dedent("""
        from zarnic_lite_graphql.mcp.client._server_features import template_matches
        for template, uri in (("x://" + "{a}" * 30 + "!", "x://" + "a" * 40),
                              ("x://" + "{a}{+b}" * 15 + "!", "x://" + "a" * 40),
                              ("x://" + "{/a}{?b}{.c}{;d}" * 10 + "!", "x://" + "/a" * 30),
                              ("x://" + "{#a}" * 30 + "!", "x://" + "#" * 40),
                              ("x://" + "{+a}/" * 20 + "!", "x://" + "/" * 60),
                              ("x://" + "{a}{/b}{?c}{+d}{#e}" * 8 + "!", "x://" + "/?#" * 20)):
            assert not template_matches(template, uri), template
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60, env=child_env())
    assert done.returncode == 0, done.stderr
