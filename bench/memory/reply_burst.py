#!/usr/bin/env python3
"""The host's resident memory through a burst of large replies left unread.

Called by ./scripts/bench.sh replies, which builds the programs first:
    bench/memory/reply_burst.py BUILD_DIR [--clients N] [--field-mb M] [--settle S]
Starts the host with the demo plugin (bench/load/load_host), sends N commands (20 unless
--clients) from a trusted page whose ID field holds M MB (15 unless --field-mb); the demo
plugin echoes the field in its reply. The clients read nothing until the host's memory has
stopped growing, then take the status line of each reply and close. Prints the host's RSS
before, at the peak and after the clients closed (and S seconds of settling, 3 unless
--settle), and how many replies were served (200) and refused (503).
"""

import argparse
import os
import socket
import subprocess
import sys
import tempfile
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def start_host(exe, work):
    out = open(os.path.join(work, "host.out"), "w+")
    err = open(os.path.join(work, "host.err"), "w")
    host = subprocess.Popen([exe, "--domain", "bank.example"], stdout=out, stderr=err)
    for _ in range(100):
        out.seek(0)
        words = out.readline().split()
        if len(words) == 3 and words[0] == "ports":
            return host, int(words[1])
        time.sleep(0.1)
    host.kill()
    sys.exit("reply_burst: the host did not start: " + open(err.name).read())


def wait_still(pid, seconds_max=60, step=0.5, still_steps=4):
    """RSS once it has not grown for still_steps polls (at most seconds_max); the peak seen."""
    peak, last, still = 0, -1, 0
    deadline = time.monotonic() + seconds_max
    while time.monotonic() < deadline and still < still_steps:
        time.sleep(step)
        now = rss_kib(pid)
        peak = max(peak, now)
        still = still + 1 if now <= last else 0
        last = max(last, now)
    return peak


def mb(kib):
    return f"{kib / 1024:.1f} MB"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--clients", type=int, default=20)
    parser.add_argument("--field-mb", type=int, default=15)
    parser.add_argument("--settle", type=float, default=3)
    args = parser.parse_args()
    exe = os.path.join(args.build, "bench", "load_host")
    if not os.access(exe, os.X_OK):
        sys.exit(f"reply_burst: {exe} is missing (./scripts/bench.sh replies builds it)")

    with tempfile.TemporaryDirectory(prefix="kexo-replies-") as work:
        host, port = start_host(exe, work)
        try:
            time.sleep(1)
            before = rss_kib(host.pid)
            field = "x" * (args.field_mb * 1000 * 1000)
            body = ('{"ID" : "' + field + '", "Method" : "GetVersion"}').encode()
            head = (f"POST / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: https://bank.example\r\n"
                    f"Content-Type: text/plain\r\nContent-Length: {len(body)}\r\n\r\n").encode()
            clients = []
            for _ in range(args.clients):
                client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                # As small a window as the system allows: the replies stay with the host.
                client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                client.connect(("127.0.0.1", port))
                try:
                    client.sendall(head + body)
                except OSError:
                    pass  # refused before the whole body was read; its status says so
                clients.append(client)
            peak = wait_still(host.pid)
            statuses = {}
            for client in clients:
                client.settimeout(30)
                try:
                    line = client.recv(64).split(b"\r\n")[0].decode(errors="replace")
                except OSError as error:
                    line = f"({error})"
                code = line.split(" ")[1] if line.startswith("HTTP/") else line
                statuses[code] = statuses.get(code, 0) + 1
            for client in clients:
                client.close()
            time.sleep(args.settle)
            after = rss_kib(host.pid)
        finally:
            host.terminate()
            host.wait(timeout=30)
    print(f"{args.clients} commands with a {args.field_mb} MB field, replies left unread")
    print(f"  RSS before  {mb(before)}")
    print(f"  RSS peak    {mb(peak)}")
    print(f"  RSS after   {mb(after)}  ({args.settle:g} s after the clients closed)")
    print("  replies     " + ", ".join(f"{n} x {code}" for code, n in sorted(statuses.items())))


if __name__ == "__main__":
    main()
