"""The host library's modules: each opens with a comment that says its role,
and none imports, directly or through others, a module that imports it."""
import ast
import pathlib

PACKAGE = pathlib.Path(__file__).resolve().parents[1] / "python" / "zarnic_lite_graphql"


def test_modules_say_their_role_and_import_no_cycle():
    imports = {}
    for path in sorted(PACKAGE.glob("*.py")):
        tree = ast.parse(path.read_text())
        assert ast.get_docstring(tree), f"{path.name} does not open with a comment on its role"
        imports[path.stem] = {node.module for node in ast.walk(tree)
                              if isinstance(node, ast.ImportFrom) and node.level == 1 and node.module}
    assert {"_serving", "_calls", "_async_calls", "_deadlines", "_receiver"} <= imports.keys()
    done = set()

    def visit(module, trail):
        assert module not in trail, "import cycle: " + " -> ".join(trail + [module])
        if module not in done:
            for imported in imports.get(module, ()):
                visit(imported, trail + [module])
            done.add(module)

    for module in imports:
        visit(module, [])
