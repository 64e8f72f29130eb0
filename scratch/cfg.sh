P=$ZARNIC_MCP_PEERS/node_modules/@modelcontextprotocol
cat > /tmp/mcp.json <<JSON
{"mcpServers": {"everything": {"command": "node", "args": ["$P/server-everything/dist/index.js"]}}}
JSON
cd /work/mcp
export PYTHONPATH=build/prebuilt:python
python3 -m zarnic_lite_graphql --config /tmp/mcp.json '{ everything_echo(message: "hi") }'; echo "rc=$?"
python3 -m zarnic_lite_graphql --config /tmp/mcp.json --fields; echo "rc=$?"
echo 'query ($m: String) { everything_echo(message: $m) }' | python3 -m zarnic_lite_graphql --config /tmp/mcp.json --variables '{"m": "yo"}' -; echo "rc=$?"
python3 -m zarnic_lite_graphql --config /tmp/mcp.json '{ everything_get_sum(a: "x") }'; echo "rc=$?"
python3 -m zarnic_lite_graphql --config /tmp/nope.json '{ x }'; echo "rc=$?"
echo '{"mcpServers": {"bad": {"command": "sh", "args": ["-c", "echo dying >&2; exit 3"]}}}' > /tmp/bad.json
python3 -m zarnic_lite_graphql --config /tmp/bad.json '{ x }'; echo "rc=$?"
python3 -m zarnic_lite_graphql --config /tmp/mcp.json '{ nope }'; echo "rc=$?"
python3 -m zarnic_lite_graphql --help | head -5
