// An agent's work as the official TypeScript SDK client does it, timed.
//
//   node agent.mjs PEERS_DIR '{"workload": W, "rounds": R, "fields": N}' COMMAND ARGS...
//   node agent.mjs PEERS_DIR PLAN http://HOST:PORT/mcp   (Streamable HTTP; the plan's
//                                                         "token", if any, as a bearer token)
//
// Connects to the server that COMMAND starts (not timed), then runs the
// workload R times and prints {"ms": [one time per round]} as JSON:
//   serial      N calls of the 50 ms tool, one at a time
//   parallel    the same N calls at once (Promise.all)
//   graphql     one graphql call whose query has N aliased fields of it
//   echo        one echo call
//   graphql-echo  one graphql call whose query is one echo field
import { pathToFileURL } from "node:url";
import path from "node:path";
import { performance } from "node:perf_hooks";

const [peers, planText, command, ...args] = process.argv.slice(2);
const sdk = (file) =>
  import(pathToFileURL(path.join(peers, "node_modules/@modelcontextprotocol/sdk/dist/esm", file)).href);
const { Client } = await sdk("client/index.js");
const { StdioClientTransport } = await sdk("client/stdio.js");
const { StreamableHTTPClientTransport } = await sdk("client/streamableHttp.js");

const { workload, rounds = 5, fields = 20, waitSeconds = 0.05, token } = JSON.parse(planText);
const client = new Client({ name: "bench-agent", version: "1.0.0" });
const headers = token ? { Authorization: `Bearer ${token}` } : {};
await client.connect(command.startsWith("http")
  ? new StreamableHTTPClientTransport(new URL(command), { requestInit: { headers } })
  : new StdioClientTransport({ command, args, env: { ...process.env }, stderr: "inherit" }));

const slow = { name: "trigger-long-running-operation", arguments: { duration: waitSeconds, steps: 1 } };
const aliased = Array.from({ length: fields }, (_, i) =>
  `f${i}: everything_trigger_long_running_operation(duration: ${waitSeconds}, steps: 1)`).join(" ");
const check = (result) => {
  if (result.isError) throw new Error("a call failed: " + JSON.stringify(result).slice(0, 400));
  return result;
};
const work = {
  serial: async () => { for (let i = 0; i < fields; i++) check(await client.callTool(slow)); },
  parallel: async () => { await Promise.all(Array.from({ length: fields }, () => client.callTool(slow).then(check))); },
  graphql: async () => { check(await client.callTool({ name: "graphql", arguments: { query: `{ ${aliased} }` } })); },
  echo: async () => { check(await client.callTool({ name: "echo", arguments: { message: "x" } })); },
  "graphql-echo": async () => {
    check(await client.callTool({ name: "graphql", arguments: { query: '{ everything_echo(message: "x") }' } }));
  },
}[workload];
if (!work) throw new Error("unknown workload " + workload);

await work(); // warm-up: first-call costs on both sides are not the agent's steady state
const ms = [];
for (let r = 0; r < rounds; r++) {
  const start = performance.now();
  await work();
  ms.push(performance.now() - start);
}
process.stdout.write(JSON.stringify({ ms }) + "\n");
await client.close();
