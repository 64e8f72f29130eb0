import asyncio, logging, os, json, time, sys
logging.basicConfig(level=logging.INFO)
from zarnic_lite_graphql import McpHost
P=os.environ["ZARNIC_MCP_PEERS"]+"/node_modules/@modelcontextprotocol/"
cfg={"mcpServers":{"everything":{"command":"node","args":[P+"server-everything/dist/index.js"]}}}
async def main():
    async with McpHost(cfg, timeout=3) as host:
        for f in host.fields(): print(f.field_name, f.read_only, f.description[:40])
        print(host.servers())
        print(await host.execute('{ everything_echo(message: "hi") s: everything_get_sum(a: 1, b: 2) everything_get_structured_content(location: "New York") everything_get_resource_links(count: 2) bad: everything_get_sum(a: "x") }'))
        t0=time.perf_counter()
        for i in range(200): await host.execute('{ everything_echo(message: "hi") }')
        print("per execute us", (time.perf_counter()-t0)/200*1e6)
        q = "{ " + " ".join(f'e{i}: everything_echo(message: "hi")' for i in range(100)) + " }"
        t0=time.perf_counter()
        for i in range(10): r = await host.execute(q)
        print("100-echo execute ms", (time.perf_counter()-t0)/10*1e3)
        q = "{ " + " ".join(f'e{i}: everything_trigger_long_running_operation(duration: 0.05, steps: 1)' for i in range(100)) + " }"
        t0=time.perf_counter()
        r = await host.execute(q)
        print("100 long ms", (time.perf_counter()-t0)*1e3, r[:300])
        print(await host.execute('{ everything_trigger_long_running_operation(duration: 10, steps: 2) }'))
    print("closed")
asyncio.run(main())
