"""The greeting latency a client sees with DNS block lists on, against off,
in one run: the time from connect to the first line of the greeting, for a
client that may not relay, the same appliance and real server throughout.
Three lists are asked (the client listed in each, no threshold, so it is
greeted); their answers come from a dnsmasq in the appliance's own namespace,
as a local caching resolver would give them. "asked" serves them with TTL 0,
so every greeting waits for the three questions; "kept" with TTL 60, so
after the first greeting the answers come from the table the sessions share.
The settings take turns, the daemon restarted for each. Prints the figures
and one summary line; passes or fails nothing.

  /usr/bin/python3 bench/dnsbl_latency.py [--greetings N] [--rounds R]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))

from rig import LAN_CLIENT, SERVER_1, Rig  # noqa: E402
from smtp_client import LineClient  # noqa: E402

ZONES = ("zen.example.test", "bl.example.test", "dbl.example.test")
RESOLVERS = {"asked": ("127.0.0.1", 0), "kept": ("127.0.0.2", 60)}  # address on the appliance's loopback, TTL


def reversed_octets(client):
    return ".".join(reversed(client.split(".")))


def start_local_resolver(rig, address, ttl, clients=(LAN_CLIENT,)):
    """A dnsmasq on address in the appliance's namespace that lists every one
    of clients (IPv4) in each of the ZONES, its answers given with ttl."""
    records = [f"--host-record={reversed_octets(client)}.{zone},127.0.0.2" for client in clients for zone in ZONES]
    argv = ["nsenter", f"--net={rig.appliance_ns}", "--", "dnsmasq", "--keep-in-foreground", "--no-resolv",
            "--no-hosts", "--conf-file=/dev/null", f"--listen-address={address}", "--bind-interfaces",
            "--user=root", f"--pid-file={rig.base}/dnsmasq-{address}.pid", "--local=/test/",
            f"--local-ttl={ttl}", *records]
    resolver = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        listening = subprocess.run(["nsenter", f"--net={rig.appliance_ns}", "--", "ss", "-lun"],
                                   capture_output=True, text=True).stdout
        if f"{address}:53" in listening:
            return resolver
        time.sleep(0.02)
    resolver.kill()
    resolver.wait()
    raise RuntimeError("the local dnsmasq did not start")


def set_lists(rig, mode):
    if mode == "off":
        script = "rm -f /etc/tarnwick/dnsbl"
    else:
        rig.use_nameserver(RESOLVERS[mode][0])
        lines = "".join(f"{zone} 1\\n" for zone in ZONES)
        script = f"mkdir -p /etc/tarnwick && printf '{lines}' > /etc/tarnwick/dnsbl"
    subprocess.run(rig.appliance_command(["sh", "-c", script]), check=True)
    rig.start_daemon()


def greeting_seconds(rig):
    start = time.monotonic()
    client = LineClient.connect(rig, SERVER_1)
    greeting = client.reply()
    elapsed = time.monotonic() - start
    if not greeting or not greeting[0].startswith("220"):
        raise RuntimeError(f"not greeted: {greeting}")
    client.command("QUIT")
    client.close()
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--greetings", type=int, default=100, help="greetings per round and setting")
    parser.add_argument("--rounds", type=int, default=3)
    options = parser.parse_args()
    rig = Rig()
    resolvers = []
    try:
        resolvers = [start_local_resolver(rig, address, ttl) for address, ttl in RESOLVERS.values()]
        rig.start_server(SERVER_1, "--quiet")
        times = {"off": [], "asked": [], "kept": []}
        for _ in range(options.rounds):
            for mode in times:
                set_lists(rig, mode)
                greeting_seconds(rig)  # warm-up: the new daemon's first session
                times[mode] += [greeting_seconds(rig) for _ in range(options.greetings)]
        print(f"greeting latency, connect to the first line of the greeting, {len(ZONES)} lists answering from a "
              f"dnsmasq on the appliance, {options.rounds} rounds of {options.greetings} greetings per setting")
        for mode, values in times.items():
            values = sorted(values)
            print(f"  lists {mode:6} median {statistics.median(values) * 1000:6.2f} ms  "
                  f"mean {statistics.mean(values) * 1000:6.2f} ms  "
                  f"90th {values[int(len(values) * 0.9) - 1] * 1000:6.2f} ms")
        off, asked, kept = (statistics.median(times[mode]) * 1000 for mode in ("off", "asked", "kept"))
        print(f"dnsbl: greeting latency median off {off:.2f} ms, on {asked:.2f} ms (every answer asked, "
              f"{asked - off:+.2f} ms), on {kept:.2f} ms (answers kept, {kept - off:+.2f} ms)")
    finally:
        for resolver in resolvers:
            resolver.kill()
            resolver.wait()
        rig.close()


if __name__ == "__main__":
    main()
