#!/usr/bin/env python3
"""Clients of the host for bench/faults.sh, one kind per sub-command; each prints one line
of results (key=value) and exits with 0 (a finding is a figure, not a failure).

  mixed   --http P --https S --clients N --seconds T --origin URL
          N clients, each sending requests one after another for T seconds, a random mix of
          GET / and POST / (a plugin command) over HTTP and HTTPS, a new connection for each
          (the host closes every one); counts requests, errors and latency.
  slow    --port P --idle N --trickle M --seconds T --origin URL --interval S
          N connections that send nothing and M that send a request one byte every S seconds
          (5; each reopened when the host closes it), while a probe asks GET / every 0.2 s:
          the probe's latency before they open and while they are open, and how long the
          host kept a trickling connection before it closed it.
  idle    --port P --conns N --seconds T
          N connections that send nothing (each reopened when the host closes it), while a
          probe asks GET / every 0.2 s: its latency and failures while they are open.
  bomb    --port P --conns N --seconds T --origin URL --announce BYTES --chunk B --interval S
          N connections announcing a body of BYTES bytes and sending it B bytes (64) every
          S seconds (1), a little now and then or as fast as the host takes it (each
          reopened when the host closes it).
  adder   --port P --first K --origin-pattern https://d{}.example --ack FILE
          pages of new domains one after another (the host says yes to each); the number of
          the last one answered with 200 goes into FILE after each reply.
"""
import argparse
import asyncio
import random
import ssl
import statistics
import sys
import time

COMMAND = b'{"ID":"1","Plugin":"VOVidez","Method":"Hash","Params":[{"Data":"abc"}]}'
HASH = b"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
# Replies we read are small (a status page, a hash): more means something is wrong.
MAX_REPLY = 1 << 20


def tls_context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def request(method, origin, body=b""):
    head = f"{method} / HTTP/1.0\r\nHost: kexo-plugin.localhost\r\n"
    if method == "POST":
        head += f"Origin: {origin}\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\n"
    return (head + "\r\n").encode() + body


async def exchange(port, data, tls=None, timeout=30):
    reader, writer = await asyncio.wait_for(
        asyncio.open_connection("127.0.0.1", port, ssl=tls, server_hostname="kexo-plugin.localhost" if tls else None),
        timeout)
    try:
        writer.write(data)
        await writer.drain()
        return await asyncio.wait_for(reader.read(MAX_REPLY), timeout)
    finally:
        writer.close()
        try:
            await writer.wait_closed()
        except Exception:
            pass


def percentile(values, p):
    if not values:
        return 0.0
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


async def mixed(a):
    tls = tls_context()
    deadline = time.monotonic() + a.seconds
    counts = {"requests": 0, "errors": 0}
    latencies = []
    errors = {}

    async def client():
        while time.monotonic() < deadline:
            secure = random.random() < 0.5
            post = random.random() < 0.5
            data = request("POST", a.origin, COMMAND) if post else request("GET", a.origin)
            started = time.monotonic()
            try:
                reply = await exchange(a.https if secure else a.http, data, tls if secure else None)
                ok = reply.startswith(b"HTTP/1.0 200") and (HASH in reply if post else b"Kexo Plugin Host" in reply)
                why = "bad reply " + reply[:40].decode("latin-1") if not ok else ""
            except Exception as e:  # a refused, reset or timed-out exchange is an error
                ok, why = False, type(e).__name__
            latencies.append(time.monotonic() - started)
            counts["requests"] += 1
            if not ok:
                counts["errors"] += 1
                errors[why] = errors.get(why, 0) + 1

    await asyncio.gather(*(client() for _ in range(a.clients)))
    print(f"requests={counts['requests']} errors={counts['errors']} rps={counts['requests'] / a.seconds:.0f} "
          f"p50_ms={percentile(latencies, 0.5) * 1000:.1f} p99_ms={percentile(latencies, 0.99) * 1000:.1f}"
          + (f" kinds={errors}" if errors else ""))


async def probe_for(a, seconds, into):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        started = time.monotonic()
        try:
            reply = await exchange(a.port, request("GET", a.origin), timeout=10)
            if reply.startswith(b"HTTP/1.0 200"):
                into.append(time.monotonic() - started)
            else:
                into.append(None)
        except Exception:
            into.append(None)
        await asyncio.sleep(0.2)


class Held:
    """What the connections of a hold() met: how many the host closed, and how long each
    closed one had been open (seconds)."""
    def __init__(self):
        self.closed = 0
        self.lifetimes = []


async def hold(port, make_step, interval, stop, held=None):
    """One connection sending step() bytes every interval seconds, where step = make_step() for
    each connection, reopened when closed; what the host did to it goes into held."""
    held = held if held is not None else Held()
    while not stop.is_set():
        payload_step = make_step()
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        except Exception:
            await asyncio.sleep(0.5)
            continue
        opened = time.monotonic()
        try:
            while not stop.is_set():
                chunk = payload_step()
                if chunk:
                    writer.write(chunk)
                    await writer.drain()
                try:
                    data = await asyncio.wait_for(reader.read(4096), interval)
                    if not data:  # the host closed it
                        held.closed += 1
                        held.lifetimes.append(time.monotonic() - opened)
                        break
                except asyncio.TimeoutError:
                    pass
        except Exception:
            held.closed += 1
            held.lifetimes.append(time.monotonic() - opened)
        finally:
            writer.close()
    return held


def probe_figures(name, results):
    ok = [x for x in results if x is not None]
    return (f"{name}: n={len(results)} failed={len(results) - len(ok)} "
            f"median_ms={statistics.median(ok) * 1000 if ok else 0:.2f} "
            f"p99_ms={percentile(ok, 0.99) * 1000:.2f} max_ms={max(ok) * 1000 if ok else 0:.2f}")


async def slow(a):
    before = []
    await probe_for(a, 10, before)
    stop = asyncio.Event()
    text = request("POST", a.origin, COMMAND)

    def trickler():
        position = [0]

        def step():
            i = position[0] % len(text)
            position[0] += 1
            return text[i:i + 1]
        return step

    idle, trickle = Held(), Held()
    holders = [asyncio.create_task(hold(a.port, lambda: lambda: b"", a.interval, stop, idle)) for _ in range(a.idle)]
    holders += [asyncio.create_task(hold(a.port, trickler, a.interval, stop, trickle)) for _ in range(a.trickle)]
    started = time.monotonic()
    await asyncio.sleep(3)  # let them connect
    during = []
    await probe_for(a, a.seconds, during)
    stop.set()
    await asyncio.gather(*holders)
    lost = trickle.lifetimes
    print(probe_figures("probe_before", before) + " | " + probe_figures("probe_during", during) + " | "
          f"closed_by_host: idle={idle.closed} trickle={trickle.closed} | "
          f"trickle_every_{a.interval:g}s_lost_after_s: "
          + (f"min={min(lost):.1f} median={statistics.median(lost):.1f} max={max(lost):.1f}" if lost else
             f"never (held {time.monotonic() - started:.0f} s)"))


async def idle(a):
    stop = asyncio.Event()
    held = Held()
    holders = [asyncio.create_task(hold(a.port, lambda: lambda: b"", 5, stop, held)) for _ in range(a.conns)]
    await asyncio.sleep(5)  # let them connect
    during = []
    await probe_for(a, a.seconds, during)
    stop.set()
    await asyncio.gather(*holders)
    print(probe_figures("probe_during", during) + f" | conns={a.conns} closed_by_host={held.closed}")


async def bomb(a):
    stop = asyncio.Event()
    head = (f"POST / HTTP/1.0\r\nOrigin: {a.origin}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {a.announce}\r\n\r\n").encode()

    def bomber():
        sent = [False]

        def step():
            if not sent[0]:
                sent[0] = True
                return head + b"{" * 1024
            return b"x" * a.chunk
        return step

    held = Held()
    holders = [asyncio.create_task(hold(a.port, bomber, a.interval, stop, held)) for _ in range(a.conns)]
    await asyncio.sleep(a.seconds)
    stop.set()
    await asyncio.gather(*holders)
    print(f"bomb: conns={a.conns} announced={a.announce} origin={a.origin} closed_by_host={held.closed}")


async def adder(a):
    n = a.first
    while True:
        origin = a.origin_pattern.format(n)
        try:
            reply = await exchange(a.port, request("POST", origin, COMMAND), timeout=30)
        except Exception:
            return
        if reply.startswith(b"HTTP/1.0 200"):
            with open(a.ack, "w") as f:
                f.write(str(n))
        n += 1


# The options of each kind: name, type, default (None: required).
OPTIONS = {
    "mixed": [("http", int, None), ("https", int, None), ("clients", int, 100), ("seconds", float, 60),
              ("origin", str, "https://bank.example")],
    "slow": [("port", int, None), ("idle", int, 500), ("trickle", int, 200), ("seconds", float, 30),
             ("origin", str, "https://bank.example"), ("interval", float, 5)],
    "idle": [("port", int, None), ("conns", int, 3000), ("seconds", float, 30), ("origin", str, "https://bank.example")],
    "bomb": [("port", int, None), ("conns", int, 50), ("seconds", float, 30), ("origin", str, "https://bank.example"),
             ("announce", str, "2147483648"), ("chunk", int, 64), ("interval", float, 1)],
    "adder": [("port", int, None), ("first", int, 1), ("origin-pattern", str, "https://d{}.example"),
              ("ack", str, None)],
}


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="kind", required=True)
    for kind, options in OPTIONS.items():
        k = sub.add_parser(kind)
        for name, kind_type, default in options:
            k.add_argument("--" + name, type=kind_type, default=default, required=default is None)
    a = p.parse_args()
    asyncio.run({"mixed": mixed, "slow": slow, "idle": idle, "bomb": bomb, "adder": adder}[a.kind](a))


if __name__ == "__main__":
    sys.exit(main())
