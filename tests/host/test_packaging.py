"""The package builds as a wheel with the scikit-build-core backend and
installs an importable module and the host library beside it. Slow (a full release build), so it runs in CI
or when ZARNIC_PACKAGING_TEST=1."""
import os
import pathlib
import subprocess
import sys
import venv

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

pytestmark = [
    pytest.mark.skipif(
        not (os.environ.get("CI") == "true" or os.environ.get("ZARNIC_PACKAGING_TEST") == "1"),
        reason="slow: set ZARNIC_PACKAGING_TEST=1 (CI runs it)"),
    # The sanitizer and debug-interpreter runs check the engine, not packaging.
    pytest.mark.skipif(bool(os.environ.get("LD_PRELOAD")) or hasattr(sys, "gettotalrefcount"),
                       reason="packaging is checked by the main run"),
]


@pytest.mark.timeout(900)
def test_wheel_builds_and_installs(tmp_path):
    dist = tmp_path / "dist"
    subprocess.run([sys.executable, "-m", "build", "--no-isolation", "--wheel", "-o", str(dist),
                    str(ROOT)], check=True, capture_output=True, cwd=tmp_path)
    [wheel] = dist.glob("*.whl")
    assert "-cp314-cp314" in wheel.name
    env_dir = tmp_path / "venv"
    venv.create(env_dir, system_site_packages=True, with_pip=False)
    python = env_dir / "bin" / "python"
    subprocess.run([sys.executable, "-m", "pip", "--python", str(python), "install", "-q",
                    "--no-deps", str(wheel)], check=True, capture_output=True)
    out = subprocess.run([python, "-c", LIBRARY_CHECK], check=True, capture_output=True, text=True,
                         cwd=tmp_path, env={"PATH": os.environ.get("PATH", "")}).stdout.splitlines()
    assert out[0].startswith(str(env_dir))
    assert out[1] == "zarnic-lite GraphQL schema engine stub (0 tool fields)"
    assert (pathlib.Path(out[0]).parent / "_graphql.pyi").exists()
    library = pathlib.Path(out[2])
    assert library.is_relative_to(env_dir) and library.name == "__init__.py"
    assert (library.parent / "py.typed").exists()
    assert out[3] == '{"data":{"s_twice":4},"errors":[]}'


# Imports both from the installed wheel (the checkout is not on the path)
# and serves one call through the library.
LIBRARY_CHECK = """if True:
    import _graphql, zarnic_lite_graphql
    print(_graphql.__file__)
    print(_graphql.SchemaEngine('[]').describe())
    print(zarnic_lite_graphql.__file__)
    tools = zarnic_lite_graphql.ToolSet()
    tools.add_tool(lambda n: 2 * n, "s", "twice")
    with zarnic_lite_graphql.Host(tools) as host:
        print(host.execute("{ s_twice(n: 2) }"))
"""
