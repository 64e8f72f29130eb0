// The official TypeScript SDK's client with OAuth client credentials:
// it is refused (401), reads the gateway's resource metadata, gets a token
// from the authorization server for that resource, and goes on.
//
//   node sdk_oauth_client.mjs PEERS_DIR URL ISSUER CLIENT_ID SECRET SCOPE QUERY
//
// Prints {"tools": [...names], "result": <the graphql call's result>} as JSON.
import { pathToFileURL } from "node:url";
import path from "node:path";

const [peers, url, issuer, clientId, clientSecret, scope, query] = process.argv.slice(2);
const sdk = (file) =>
  import(pathToFileURL(path.join(peers, "node_modules/@modelcontextprotocol/sdk/dist/esm", file)).href);
const { Client } = await sdk("client/index.js");
const { StreamableHTTPClientTransport } = await sdk("client/streamableHttp.js");
const { ClientCredentialsProvider } = await sdk("client/auth-extensions.js");

const authProvider = new ClientCredentialsProvider({ clientId, clientSecret, scope, expectedIssuer: issuer });
const transport = new StreamableHTTPClientTransport(new URL(url), { authProvider });
const client = new Client({ name: "sdk-oauth-test-client", version: "1.0.0" });
await client.connect(transport);
const { tools } = await client.listTools();
const result = await client.callTool({ name: "graphql", arguments: { query } }, undefined, { timeout: 30000 });
process.stdout.write(JSON.stringify({ tools: tools.map((tool) => tool.name), result }) + "\n");
await client.close();
