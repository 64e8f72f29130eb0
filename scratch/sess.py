import asyncio, os, time, sys
sys.path.insert(0, "bench")
from bench_mcp import RawPipe, server_entry
import pathlib
from zarnic_lite_graphql.mcp._session import Session
from zarnic_lite_graphql.mcp._stdio import StdioTransport
peers = pathlib.Path(os.environ["ZARNIC_MCP_PEERS"])
async def main():
    raw = RawPipe(peers)
    s = Session(StdioTransport("e", "node", [server_entry(peers), "stdio"]), client_name="b", client_version="1")
    await s.start(60)
    echo = {"name": "echo", "arguments": {"message": "hi"}}
    for r in range(5):
        t=time.perf_counter()
        for _ in range(300): raw.request("tools/call", echo)
        a=(time.perf_counter()-t)/300
        t=time.perf_counter()
        for _ in range(300): await s.request("tools/call", echo)
        b=(time.perf_counter()-t)/300
        print(f"raw {a*1e6:.0f} session {b*1e6:.0f}")
    raw.close(); await s.close()
asyncio.run(main())
