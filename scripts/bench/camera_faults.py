#!/usr/bin/env python3
"""The two halves of scripts/bench/camera_faults.sh.

front: the camera as the agent reaches it, in the camera's namespace: relays every connection to
  the simulator and, on command, holds them unanswered (hung), refuses them (nothing listens) or
  answers each after 2 s (slow). Commands come one per line on a UNIX socket.
drive: in the agent's namespace, a till (a round every 200 ms) and a second client at full speed
  through the camera states, then 32 camera calls in flight with the status route asked from a third
  peer; prints one line of figures per state.
"""
import argparse
import http.client
import json
import os
import socket
import subprocess
import sys
import threading
import time

CAMERA_LOST = -6103


# ---------------------------------------------------------------- front

class Front:
    def __init__(self, listen, upstream):
        self.listen = listen
        self.upstream = upstream
        self.mode = "healthy"
        self.lock = threading.Lock()
        self.server = None
        self.held = []
        self.open_listener()

    def open_listener(self):
        server = socket.socket()
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind(self.listen)
        server.listen(128)
        self.server = server
        threading.Thread(target=self.accept, args=(server,), daemon=True).start()

    def set_mode(self, mode):
        with self.lock:
            was = self.mode
            self.mode = mode
            server = self.server
        if mode == "refusing" and was != "refusing":
            self.server = None
            server.shutdown(socket.SHUT_RDWR)
            server.close()
        elif mode != "refusing" and was == "refusing":
            self.open_listener()

    def accept(self, server):
        while True:
            try:
                client, _ = server.accept()
            except OSError:
                return
            with self.lock:
                mode = self.mode
            if mode == "hung":
                # Taken and never answered: what a camera whose firmware hangs does.
                self.held.append(client)
                continue
            threading.Thread(target=self.relay, args=(client, mode == "slow"), daemon=True).start()

    def relay(self, client, slow):
        try:
            if slow:
                time.sleep(2.0)
            upstream = socket.create_connection(self.upstream)
        except OSError:
            client.close()
            return
        threading.Thread(target=pipe, args=(upstream, client), daemon=True).start()
        pipe(client, upstream)


def pipe(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
        target.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def run_front(args):
    host, port = args.listen.rsplit(":", 1)
    up_host, up_port = args.upstream.rsplit(":", 1)
    front = Front((host, int(port)), (up_host, int(up_port)))
    control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    control.bind(args.control)
    control.listen(4)
    print("front ready", flush=True)
    while True:
        connection, _ = control.accept()
        with connection, connection.makefile("rw") as lines:
            for line in lines:
                front.set_mode(line.strip())
                lines.write("ok\n")
                lines.flush()


# ---------------------------------------------------------------- drive

class Camera:
    """Switches the camera between its states and remembers when it could answer."""

    def __init__(self, control, netns, address, device):
        self.control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.control.connect(control)
        self.lines = self.control.makefile("rw")
        self.netns = netns
        self.address = address
        self.device = device
        self.powered = True
        self.mode = "healthy"
        self.up_since = time.monotonic()
        self.up_windows = []  # (from, to) while it answers every call

    def answers(self):
        return self.powered and self.mode in ("healthy", "slow")

    def _front(self, mode):
        self.lines.write(mode + "\n")
        self.lines.flush()
        self.lines.readline()

    def _power(self, on):
        verb = "add" if on else "del"
        subprocess.run(["ip", "-n", self.netns, "addr", verb, self.address + "/24", "dev", self.device], check=True)
        self.powered = on

    def set(self, mode):
        """healthy, hung, off, refusing or slow; returns the time it took effect."""
        was = self.answers()
        if mode == "off":
            self._power(False)
        else:
            if not self.powered:
                self._power(True)
            if mode != self.mode:
                self._front(mode)
            self.mode = mode
        now = time.monotonic()
        if was and not self.answers():
            self.up_windows.append((self.up_since, now))
        elif not was and self.answers():
            self.up_since = now
        return now

    def answered_throughout(self, start, end):
        windows = self.up_windows + ([(self.up_since, float("inf"))] if self.answers() else [])
        return any(begin <= start and end <= until for begin, until in windows)


def call(path, source="127.0.0.1", timeout=75.0):
    """One request on a fresh connection: (start, end, code) with code None when there was no JSON."""
    start = time.monotonic()
    code = None
    try:
        connection = http.client.HTTPConnection("127.0.0.1", 5555, timeout=timeout, source_address=(source, 0))
        connection.request("GET", path)
        response = connection.getresponse()
        body = response.read()
        connection.close()
        try:
            code = json.loads(body).get("code")
        except ValueError:
            code = response.status
    except OSError:
        code = None
    return start, time.monotonic(), code


class Clients:
    """The till and the full-speed client, each on a thread of its own, until stopped."""

    def __init__(self):
        self.till = []
        self.second = []
        self.running = True
        self.threads = [threading.Thread(target=self.run_till), threading.Thread(target=self.run_second)]
        for thread in self.threads:
            thread.start()

    def run_till(self):
        next_round = time.monotonic()
        while self.running:
            self.till.append(call("/api/get_result"))
            next_round += 0.2
            pause = next_round - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            else:
                next_round = time.monotonic()

    def run_second(self):
        while self.running:
            self.second.append(call("/api/get_result"))

    def stop(self):
        self.running = False
        for thread in self.threads:
            thread.join()


def percentile(values, share):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def status_under_load(seconds):
    """32 camera calls in flight from two peers; the status route's times from a third, in ms."""
    stop = threading.Event()

    def camera_peer(source):
        while not stop.is_set():
            call("/api/get_result", source)

    peers = [threading.Thread(target=camera_peer, args=("127.0.0.%d" % (2 + i % 2),)) for i in range(32)]
    for peer in peers:
        peer.start()
    time.sleep(1.0)
    times = []
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        start, end, code = call("/api/agent/status", "127.0.0.4", timeout=30.0)
        times.append((end - start) * 1000 if code == 0 else 30000.0)
        time.sleep(0.05)
    stop.set()
    for peer in peers:
        peer.join()
    return times


def first_success_after(calls, moment):
    ends = [end for start, end, code in calls if code == 0 and end > moment]
    return min(ends) - moment if ends else float("nan")


def run_state(camera, state, seconds, flap):
    clients = Clients()
    returns = []
    time.sleep(1.0)
    if state == "flapping":
        began = camera.set("healthy")
        while time.monotonic() - began < seconds:
            camera.set("off")
            time.sleep(flap)
            returns.append(camera.set("healthy"))
            time.sleep(flap)
    else:
        began = camera.set(state)
        time.sleep(seconds)
    ended = time.monotonic()
    if not camera.answers():
        returns.append(camera.set("healthy"))
    # Let the till see the camera back before the state's figures are taken.
    settle = time.monotonic() + 75
    while time.monotonic() < settle and not any(code == 0 and end > ended for _, end, code in clients.till):
        time.sleep(0.1)
    clients.stop()

    # Every till call that was under way during the state, the one it found at the switch included.
    till = [c for c in clients.till if c[0] < ended and c[1] > began]
    times = [(end - start) * 1000 for start, end, _ in till]
    lost = sum(1 for _, _, code in till if code == CAMERA_LOST)
    wrongly = sum(1 for start, end, code in till if code != 0 and camera.answered_throughout(start, end))
    back = [first_success_after(clients.till, moment) * 1000 for moment in returns]

    # The 32 calls in flight meet the same camera state again (a flapping one switched off).
    camera.set("off" if state == "flapping" else state)
    status = status_under_load(4.0)
    camera.set("healthy")
    settle = time.monotonic() + 75
    while time.monotonic() < settle and call("/api/get_result")[2] != 0:
        time.sleep(0.2)
    return {
        "state": state,
        "calls": len(till),
        "p50": percentile(times, 0.5),
        "p99": percentile(times, 0.99),
        "max": max(times) if times else float("nan"),
        "lost": lost,
        "wrongly": wrongly,
        "back": max(back) if back else None,
        "status_p99": percentile(status, 0.99),
        "status_max": max(status) if status else float("nan"),
    }


def run_drive(args):
    camera = Camera(args.control, args.netns, args.address, args.device)
    print("%-10s %6s %9s %9s %9s %7s %8s %9s %10s %10s" % (
        "state", "calls", "p50 ms", "p99 ms", "max ms", "-6103", "wrongly", "back ms", "status p99", "status max"))
    for state in args.states.split(","):
        row = run_state(camera, state, args.seconds, args.flap)
        back = "-" if row["back"] is None else "%.0f" % row["back"]
        print("%-10s %6d %9.1f %9.1f %9.1f %7d %8d %9s %10.1f %10.1f" % (
            row["state"], row["calls"], row["p50"], row["p99"], row["max"], row["lost"], row["wrongly"], back,
            row["status_p99"], row["status_max"]), flush=True)


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    front = sub.add_parser("front")
    front.add_argument("--listen", required=True)
    front.add_argument("--upstream", required=True)
    front.add_argument("--control", required=True)
    drive = sub.add_parser("drive")
    drive.add_argument("--control", required=True)
    drive.add_argument("--netns", required=True)
    drive.add_argument("--address", required=True)
    drive.add_argument("--device", required=True)
    drive.add_argument("--seconds", type=float, default=20)
    drive.add_argument("--flap", type=float, default=5)
    drive.add_argument("--states", default="healthy,hung,off,refusing,flapping,slow")
    args = parser.parse_args()
    run_front(args) if args.command == "front" else run_drive(args)


if __name__ == "__main__":
    sys.exit(main())
