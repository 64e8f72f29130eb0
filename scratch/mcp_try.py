import asyncio, logging, os, json, time
logging.basicConfig(level=logging.DEBUG)
from zarnic_lite_graphql.mcp._stdio import StdioTransport
from zarnic_lite_graphql.mcp._session import Session
P=os.environ["ZARNIC_MCP_PEERS"]+"/node_modules/@modelcontextprotocol/"
async def main():
    t = StdioTransport("everything", "node", [P+"server-everything/dist/index.js", "stdio"])
    s = Session(t, client_name="x", client_version="0")
    await s.start(10)
    print(s.protocol_version, s.server_info, s.capabilities)
    tools = await s.list_tools()
    for tool in tools: print(json.dumps(tool)[:300])
    print(await s.request("tools/call", {"name": "echo", "arguments": {"message": "hi"}}))
    print(await s.request("tools/call", {"name": "get-structured-content", "arguments": {"location": "New York"}}))
    print(str(await s.request("tools/call", {"name": "get-tiny-image", "arguments": {}}))[:300])
    print(await s.request("tools/call", {"name": "get-resource-links", "arguments": {"count": 2}}))
    try:
        print(await s.request("tools/call", {"name": "nope", "arguments": {}}))
    except Exception as e: print(repr(e))
    try:
        await s.request("tools/call", {"name": "trigger-long-running-operation", "arguments": {"duration": 5, "steps": 5}}, timeout=0.5)
    except TimeoutError: print("timeout ok")
    t0=time.perf_counter()
    for i in range(200): await s.request("tools/call", {"name": "echo", "arguments": {"message": "hi"}})
    print("per call us", (time.perf_counter()-t0)/200*1e6)
    await s.close()
    print(t.returncode)
asyncio.run(main())
