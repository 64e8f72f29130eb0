// The checks the fixture's HTTP endpoint makes of a request's headers before
// any MCP handling: the Host and Origin must be this machine (against DNS
// rebinding), and the routing headers (Mcp-Method, Mcp-Name, Mcp-Param-NAME)
// must say what the body says.
//
//   isLocalRequest(req) -> boolean
//   headerMismatch(req, body, tools, required) -> undefined, or why not

const LOCAL_HOSTS = new Set(["localhost", "127.0.0.1", "[::1]"]);

function isLocal(value, withScheme) {
  if (value === undefined) return true;
  try {
    return LOCAL_HOSTS.has(new URL(withScheme ? value : `http://${value}`).hostname);
  } catch {
    return false;
  }
}

// The routing headers beside the body (Mcp-Method, and Mcp-Name for the
// tool, prompt or resource) must say what the body says. `required`: the
// client must send them (the stateless wire); earlier clients may.
const NAMED = new Set(["tools/call", "prompts/get", "resources/read"]);

export function headerMismatch(req, body, tools, required) {
  if (!body || typeof body !== "object" || Array.isArray(body) || typeof body.method !== "string") return undefined;
  const method = req.headers["mcp-method"];
  if (method === undefined ? required : method.trim() !== body.method) {
    return `the Mcp-Method header (${method?.trim() ?? "missing"}) is not the body's method (${body.method})`;
  }
  const name = req.headers["mcp-name"];
  const named = body.params?.name ?? body.params?.uri;
  if (!NAMED.has(body.method) || named === undefined) return undefined;
  if (name === undefined ? required : name.trim() !== String(named)) {
    return `the Mcp-Name header (${name?.trim() ?? "missing"}) is not the body's name (${named})`;
  }
  return body.method === "tools/call" ? paramHeaderMismatch(req, body.params, tools, required) : undefined;
}

// A tool argument whose schema names an x-mcp-header travels in the header
// Mcp-Param-NAME too, as it is or as =?base64?...?=; both must agree.
const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

function paramHeaderMismatch(req, params, tools, required) {
  const tool = tools.find((candidate) => candidate.name === params?.name);
  for (const [argument, schema] of Object.entries(tool?.inputSchema?.properties ?? {})) {
    const header = schema["x-mcp-header"];
    const value = params.arguments?.[argument];
    if (header === undefined || value === undefined || value === null) continue;
    const sent = req.headers[`mcp-param-${header.toLowerCase()}`];
    if (sent === undefined) {
      if (!required) continue;
      return `the argument ${argument} needs the header Mcp-Param-${header}`;
    }
    let decoded = sent.trim();
    const wrapped = /^=\?base64\?(.*)\?=$/.exec(decoded);
    if (wrapped) {
      if (!BASE64.test(wrapped[1])) return `the header Mcp-Param-${header} is not valid Base64`;
      decoded = Buffer.from(wrapped[1], "base64").toString("utf8");
    }
    if (decoded !== String(value)) return `the header Mcp-Param-${header} is not the argument ${argument}`;
  }
  return undefined;
}

export function isLocalRequest(req) {
  return isLocal(req.headers.host, false) && isLocal(req.headers.origin, true);
}
