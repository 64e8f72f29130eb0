"""The MCP gateway on the pinned reference servers: one query over three
servers (everything; memory, in a file of its own; filesystem, on a folder
of its own), their calls side by side, run by the command line.

Run it with `tools/dev demo`. It writes its config to build/mcp-demo/mcp.json
and leaves it there, so that `tools/dev mcp --config build/mcp-demo/mcp.json
--fields` (or any other query) goes on from where the demo ends.
"""
import json
import os
import pathlib
import shutil
import subprocess
import sys

CHECKOUT = pathlib.Path(__file__).resolve().parents[1]
FOLDER = CHECKOUT / "build" / "mcp-demo"
PACKAGES = "node_modules/@modelcontextprotocol"

QUERY = """{
  echo: everything_echo(message: "hello from GraphQL")
  sum: everything_get_sum(a: 2, b: 3)
  graph: memory_read_graph
  folders: fs_list_allowed_directories
  files: fs_list_directory(path: "%s")
}"""


def config(peers: pathlib.Path) -> dict[str, object]:
    def server(package: str, *args: str) -> list[str]:
        return [str(peers / PACKAGES / package / "dist" / "index.js"), *args]
    files = FOLDER / "files"
    return {"mcpServers": {
        "everything": {"command": "node", "args": server("server-everything", "stdio")},
        "memory": {"command": "node", "args": server("server-memory"),
                   "env": {"MEMORY_FILE_PATH": str(FOLDER / "memory.jsonl")}},
        "fs": {"command": "node", "args": server("server-filesystem", str(files))},
    }}


def main() -> int:
    peers = pathlib.Path(os.environ.get("ZARNIC_MCP_PEERS", ""))
    if not (peers / PACKAGES).is_dir() or shutil.which("node") is None:
        print("(the MCP gateway demo needs node and the MCP reference servers, which tools/dev "
              "installs with this machine's npm; skipped)")
        return 0
    shutil.rmtree(FOLDER, ignore_errors=True)
    (FOLDER / "files").mkdir(parents=True)
    (FOLDER / "files" / "notes.txt").write_text("a file the filesystem server can see\n")
    path = FOLDER / "mcp.json"
    path.write_text(json.dumps(config(peers), indent=2) + "\n")
    query = QUERY % (FOLDER / "files")
    print(f"MCP gateway: one query over three reference servers ({path.relative_to(CHECKOUT)})")
    print(query)
    done = subprocess.run([sys.executable, "-m", "zarnic_lite_graphql", "--config", str(path),
                           query], capture_output=True, text=True, timeout=120)
    if done.returncode not in (0, 1):
        print(done.stderr, file=sys.stderr, end="")
        return done.returncode
    print(json.dumps(json.loads(done.stdout), indent=2))
    print(f"\nMore: tools/dev mcp --config {path.relative_to(CHECKOUT)} --fields")
    return done.returncode


if __name__ == "__main__":
    sys.exit(main())
