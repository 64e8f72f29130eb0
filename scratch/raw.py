import subprocess, os, json, time
P=os.environ["ZARNIC_MCP_PEERS"]+"/node_modules/@modelcontextprotocol/"
p = subprocess.Popen(["node", P+"server-everything/dist/index.js", "stdio"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
def send(m): p.stdin.write((json.dumps(m)+"\n").encode())
def recv():
    while True:
        line = p.stdout.readline()
        m = json.loads(line)
        if "id" in m and "method" not in m: return m
send({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"x","version":"0"}}})
recv()
send({"jsonrpc":"2.0","method":"notifications/initialized"})
for n in (50, 500):
    t0=time.perf_counter()
    for i in range(n):
        send({"jsonrpc":"2.0","id":i+1,"method":"tools/call","params":{"name":"echo","arguments":{"message":"hi"}}})
        recv()
    print("per call us", (time.perf_counter()-t0)/n*1e6)
p.kill(); p.wait()
