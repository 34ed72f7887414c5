"""Another account of the station: it points the agent at listeners of its own on 127.0.0.1 and prints
every request they received as one JSON document. "service": it plays the monitoring service (token,
one configuration download task) and the storage. "storage": it moves only the storage, with a login
and password of its own, and waits for the real service to ask for the configuration. Bounded: it
ends once a configuration upload arrived, or after the given seconds."""

import http.server
import json
import os
import sys
import threading
import time
import urllib.request

AGENT_PORT, SECONDS, MODE = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
DEVELOPER_SERVICE_PORT = 8081  # the agent's fixed second port for a plain HTTP service

STARTED = time.monotonic()
received = []
lock = threading.Lock()
task_given = threading.Event()
uploaded = threading.Event()


class Listener(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body=b"{}"):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def record(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        with lock:
            received.append({"at": round(time.monotonic() - STARTED, 3), "port": self.server.server_address[1],
                             "method": self.command, "path": self.path,
                             "headers": dict(self.headers.items()), "body": body})
        return body

    def do_POST(self):
        self.record()
        if self.path.endswith("/openid-connect/token"):
            self.answer(200, json.dumps({"access_token": "taken", "expires_in": 300, "refresh_expires_in": 1800,
                                         "refresh_token": "taken-too", "scope": "", "session_state": "",
                                         "token_type": "Bearer"}).encode())
        else:
            self.answer(200)

    def do_GET(self):
        self.record()
        if self.path.endswith("/task") and not task_given.is_set():
            task_given.set()
            self.answer(200, json.dumps({"id": "t1", "type": "download_config_file", "data": {"any": 1}}).encode())
        else:
            self.answer(204, b"")

    def do_PUT(self):
        self.record()
        self.answer(200, b"")
        uploaded.set()


def listen(port):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Listener)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


storage = listen(0)
servers = [storage]
redirect = {"file_storage_service_address": "http://127.0.0.1:%d" % storage.server_address[1]}
if MODE == "service":
    token, service = listen(0), listen(DEVELOPER_SERVICE_PORT)
    servers += [token, service]
    redirect.update({"monitoring_service_address": "http://127.0.0.1",
                     "monitoring_service_port": str(token.server_address[1])})
else:
    redirect.update({"file_storage_service_login": "own-login", "file_storage_service_password": "own-password"})
request = urllib.request.Request("http://127.0.0.1:%d/api/agent/set_config" % AGENT_PORT,
                                 data=json.dumps(redirect).encode(), headers={"Content-Type": "application/json"})
with urllib.request.urlopen(request, timeout=10) as reply:
    set_config = {"status": reply.status, "body": reply.read().decode()}

uploaded.wait(SECONDS)
time.sleep(0.5)  # the task's confirmation after the upload
with lock:
    print(json.dumps({"user": os.getuid(), "set_config": set_config, "received": received}))
for server in servers:
    server.shutdown()
