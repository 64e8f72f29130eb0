"""The package's modules: each opens with a comment that says its role, none
imports, directly or through others, a module that imports it, and no
module imports upward: the host library is the floor, the MCP layer's
shared JSON-RPC sits on it, the client on that, the server on the client,
and the command lines on top. A package's `__init__` is its front door and
may name what lies below it."""
import ast
import pathlib

PACKAGE = pathlib.Path(__file__).resolve().parents[2] / "python" / "zarnic_lite_graphql"

# A folder's floor; a module may import its own floor and those below.
FLOORS = {"": 0, "mcp": 1, "mcp.client": 2, "mcp.client.oauth": 2, "mcp.server": 3,
          "mcp.server.auth": 3, "cli": 4}


def _modules():
    """Each module's dotted name (relative to the package), its folder and
    whether it is a package's front door."""
    for path in sorted(PACKAGE.rglob("*.py")):
        parts = list(path.relative_to(PACKAGE).with_suffix("").parts)
        door = parts[-1] in ("__init__", "__main__")
        folder = ".".join(parts[:-1])
        yield path, folder if parts[-1] == "__init__" else ".".join(parts), folder, door


def _runtime_nodes(tree):
    """The nodes of a module but those under `if TYPE_CHECKING:`, whose
    imports name types and never run."""
    typing_only = {id(inner) for node in ast.walk(tree)
                   if isinstance(node, ast.If) and isinstance(node.test, ast.Name)
                   and node.test.id == "TYPE_CHECKING"
                   for statement in node.body for inner in ast.walk(statement)}
    return [node for node in ast.walk(tree) if id(node) not in typing_only]


def _imports(tree, name, door, known):
    """The package's modules that a module imports as it runs, by dotted
    name (`known`: every module's name)."""
    here = [] if name == "" else name.split(".") if door else name.split(".")[:-1]
    for node in _runtime_nodes(tree):
        if isinstance(node, ast.ImportFrom) and node.level:
            base = here[:len(here) - (node.level - 1)] if node.level > 1 else here
            target = ".".join(base + (node.module.split(".") if node.module else []))
            if node.module:
                yield target
            for alias in node.names:
                # `from . import x` imports the module x where there is one,
                # else a name of the package itself.
                module = f"{target}.{alias.name}" if target else alias.name
                if module in known:
                    yield module
                elif not node.module:
                    yield target


def test_modules_say_their_role_import_no_cycle_and_nothing_above_them():
    graph, folders, doors = {}, {}, set()
    modules = list(_modules())
    known = {name for _, name, _, _ in modules}
    for path, name, folder, door in modules:
        tree = ast.parse(path.read_text())
        assert ast.get_docstring(tree), f"{path.relative_to(PACKAGE)} does not open with a comment on its role"
        graph[name] = set(_imports(tree, name, door, known))
        folders[name] = folder
        if door:
            doors.add(name)
    for name in graph:
        graph[name] = {target for target in graph[name] if target in graph and target != name}
    assert {"_serving", "mcp._jsonrpc", "mcp.client._session", "mcp.server._protocol",
            "cli._query"} <= graph.keys()
    for name, targets in graph.items():
        assert folders[name] in FLOORS, f"the folder of {name} has no floor in this test"
        if name in doors:
            continue
        for target in targets:
            assert FLOORS[folders[target]] <= FLOORS[folders[name]], \
                f"{name} imports {target}, which stands above it"
    done = set()

    def visit(module, trail):
        assert module not in trail, "import cycle: " + " -> ".join(trail + [module])
        if module not in done:
            for imported in graph[module]:
                visit(imported, trail + [module])
            done.add(module)

    for module in graph:
        visit(module, [])
