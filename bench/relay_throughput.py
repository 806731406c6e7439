"""Pass-through relay throughput through the proxy divided by direct delivery
to the same server, 20 and 10 concurrent clients sending 10 KB mails (one
mail per connection), against a server that answers every command 20 ms
after it arrived (a distant server) and against one that answers at once.
For the distant server and 20 clients the same load also goes through a bare
relay with the proxy's process model (bench/bare_relay.cpp: fork per
connection, reap at accept, 20 children, byte copy), the reference for what
the process model alone allows, and the CPU per mail of the daemon with its
sessions is set against the bare relay's. Also prints the private memory
(USS) of an idle session child, the throughput with the figures listener
on (read once a second) against off, and with the clients' share of the
places counted at every accept against no share. Prints figures; passes or
fails nothing.

  /usr/bin/python3 bench/relay_throughput.py [--seconds N]
"""
import argparse
import contextlib
import os
import re
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))

from rig import SERVER6_1, SERVER_1, STATS_TOOL_PATH, Rig, children_of  # noqa: E402
from dnsbl_latency import RESOLVERS, ZONES, set_lists, start_local_resolver  # noqa: E402

BUILD = os.environ.get("TARNWICK_BUILD", os.path.join(HERE, "..", "build"))
SINK = os.path.join(BUILD, "bench", "smtp_sink")
LOAD = os.path.join(BUILD, "bench", "smtp_load")
BARE_RELAY = os.path.join(BUILD, "bench", "bare_relay")
TICKS = os.sysconf("SC_CLK_TCK")
DIRECT_PORT = 2525  # not redirected: the same server without the proxy
CLIENT_COUNTS, MAIL_SIZE = (20, 10), 10 * 1024


def open_client_ports(rig):
    """The load's namespace may reuse its ports in TIME_WAIT and has all of them:
    a direct run to a server on the LAN makes some 18,000 connections a second,
    and with the defaults a later run found no free port and counted failures."""
    subprocess.run(["nsenter", f"--net={rig.lan_ns}", "--", "sysctl", "-q", "-w", "net.ipv4.tcp_tw_reuse=1",
                    "net.ipv4.ip_local_port_range=1024 65535"], check=True)


def start_sink(rig, delay_ms, address=SERVER_1):
    process = subprocess.Popen(["nsenter", f"--net={rig.inet_ns}", "--", SINK, address, str(delay_ms), "25",
                                str(DIRECT_PORT)], stdout=subprocess.PIPE)
    if process.stdout.readline().strip() != b"ready":
        raise RuntimeError("sink did not start")
    return process


def load(rig, port, clients, seconds, server=SERVER_1, sources=()):
    """sources: the load's client addresses, taken in turn by its clients (none: the kernel's choice)."""
    spread = [f"--from={','.join(sources)}"] if sources else []
    out = subprocess.run(["nsenter", f"--net={rig.lan_ns}", "--", LOAD, server, str(port), str(clients),
                          str(seconds), str(MAIL_SIZE), *spread], capture_output=True, text=True, check=True).stdout
    mails, refused, failures, elapsed, rate = out.split()
    return int(mails), int(refused), int(failures), float(rate)


def cpu_seconds(pid):
    """A process's CPU time with that of its reaped children."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(fields[i]) for i in (11, 12, 13, 14)) / TICKS


def settle(rig):
    """Time for the last sessions to end, and one connection, at which every relay reaps."""
    time.sleep(1)
    with rig.lan():
        sock = socket.socket()
    sock.connect((SERVER_1, 25))
    sock.recv(512)
    sock.close()
    time.sleep(0.5)


def measured_load(rig, pid, clients, seconds, sources=()):
    """The load's figures and the CPU seconds per mail that pid (and its children) spent on it."""
    before = cpu_seconds(pid)
    figures = load(rig, 25, clients, seconds, sources=sources)
    settle(rig)
    return figures, (cpu_seconds(pid) - before) / max(figures[0], 1)


def start_bare_relay(rig):
    process = subprocess.Popen(["nsenter", f"--net={rig.appliance_ns}", "--", BARE_RELAY, "25"],
                               stdout=subprocess.PIPE)
    if process.stdout.readline().strip() != b"ready":
        raise RuntimeError("bare relay did not start")
    return process


def session_child(rig):
    """The child serving a connection; a spare waiting beside it has a name of its own."""
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        for pid in children_of(rig.daemon_pid()):
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() == "tarnwick":
                    return pid
        time.sleep(0.01)
    raise RuntimeError("no session child")


def uss_of(pid):
    """A process's private memory (Private_Clean + Private_Dirty), in kB."""
    fields = memory_of(pid)
    return fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)


def memory_of(pid):
    fields = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[1].isdigit():
                fields[parts[0].rstrip(":")] = int(parts[1])
    return fields


def idle_child_memory(rig):
    with rig.lan():
        sock = socket.socket()
    sock.connect((SERVER_1, 25))
    sock.recv(512)  # the greeting: the session is set up and waits for a command
    try:
        return memory_of(session_child(rig))
    finally:
        sock.close()


def run_as(rig, user):
    """Restarts the daemon as user ("root", or None for the default service account)."""
    script = f"mkdir -p /etc/tarnwick && echo {user} > /etc/tarnwick/user" if user else "rm -f /etc/tarnwick/user"
    subprocess.run(rig.appliance_command(["sh", "-c", script]), check=True)
    rig.start_daemon()


def privilege_cost(rig, seconds):
    """The distant server and 20 clients, with the daemon as root and as the
    service account it drops to by default: the drop's cost, one run each."""
    sink = start_sink(rig, 20)
    try:
        figures = {}
        for user in ("root", None):
            run_as(rig, user)
            figures[user] = measured_load(rig, rig.daemon_pid(), CLIENT_COUNTS[0], seconds)
        run_as(rig, None)
    finally:
        sink.kill()
        sink.wait()
    (root, root_cpu), (dropped, dropped_cpu) = figures["root"], figures[None]
    print(f"the daemon as root and as its service account, the server 20 ms away, {CLIENT_COUNTS[0]} clients:")
    print(f"  as root     {root[3]:9.1f} mails/s, CPU per mail {root_cpu * 1000:.2f} ms")
    print(f"  unprivileged {dropped[3]:8.1f} mails/s, CPU per mail {dropped_cpu * 1000:.2f} ms")
    print(f"  ratio unprivileged/root: throughput {dropped[3] / root[3]:.3f}, CPU per mail {dropped_cpu / root_cpu:.3f}")


def with_figures(rig, endpoint):
    """Restarts the daemon with the figures listener at endpoint, or without it (None)."""
    script = f"mkdir -p /etc/tarnwick && echo {endpoint} > /etc/tarnwick/metrics" if endpoint \
        else "rm -f /etc/tarnwick/metrics"
    subprocess.run(rig.appliance_command(["sh", "-c", script]), check=True)
    rig.start_daemon()


def scrape_every_second(rig, port, stop):
    """A Prometheus-like reader of /metrics once a second until stop is set."""
    while not stop.is_set():
        with contextlib.suppress(OSError), rig.appliance():
            sock = socket.create_connection(("127.0.0.1", port), timeout=2)
        with contextlib.suppress(OSError), sock:
            sock.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            while sock.recv(65536):
                pass
        stop.wait(1)


def figures_cost(rig, seconds):
    """The server on the LAN (where the daemon's own share is largest) and 20
    clients, with the figures listener off and on (read once a second): one run each."""
    port = 9325
    sink = start_sink(rig, 0)
    try:
        figures = {}
        for endpoint in (None, f"127.0.0.1:{port}"):
            with_figures(rig, endpoint)
            stop = threading.Event()
            scraper = threading.Thread(target=scrape_every_second, args=(rig, port, stop)) if endpoint else None
            if scraper:
                scraper.start()
            try:
                figures[endpoint] = measured_load(rig, rig.daemon_pid(), CLIENT_COUNTS[0], seconds)
            finally:
                stop.set()
                if scraper:
                    scraper.join()
        with_figures(rig, None)
    finally:
        sink.kill()
        sink.wait()
    (off, off_cpu), (on, on_cpu) = figures.values()
    print(f"the figures listener off and on (scraped every second), the server on the LAN, {CLIENT_COUNTS[0]} clients:")
    print(f"  off {off[3]:9.1f} mails/s, CPU per mail {off_cpu * 1000:.2f} ms")
    print(f"  on  {on[3]:9.1f} mails/s, CPU per mail {on_cpu * 1000:.2f} ms")
    print(f"  ratio on/off: throughput {on[3] / off[3]:.3f}, CPU per mail {on_cpu / off_cpu:.3f}")


def with_share(rig, share):
    """Restarts the daemon with /etc/tarnwick/client_share holding share (None: no file, the default)."""
    script = f"mkdir -p /etc/tarnwick && echo {share} > /etc/tarnwick/client_share" if share \
        else "rm -f /etc/tarnwick/client_share"
    subprocess.run(rig.appliance_command(["sh", "-c", script]), check=True)
    rig.start_daemon()


def share_cost(rig, seconds):
    """The server on the LAN (where the accept loop's own share is largest) and
    20 clients from one address that may relay: with a share of 20 (every
    place, so no share is counted) and with the default share of 5, which
    these clients pass at almost every accept, so each such accept counts the
    places and looks at smtp_relay_ip (a stat) before it finds the client
    exempt. One run each."""
    sink = start_sink(rig, 0)
    try:
        figures = {}
        for share in ("20", None):
            with_share(rig, share)
            figures[share] = measured_load(rig, rig.daemon_pid(), CLIENT_COUNTS[0], seconds)
        with_share(rig, None)
    finally:
        sink.kill()
        sink.wait()
    (off, off_cpu), (on, on_cpu) = figures["20"], figures[None]
    print(f"the clients' share of the places off (20 of 20) and on (5, the clients exempt as they may relay), "
          f"the server on the LAN, {CLIENT_COUNTS[0]} clients from one address:")
    print(f"  off {off[3]:9.1f} mails/s, CPU per mail {off_cpu * 1000:.2f} ms ({off[1]} greetings refused)")
    print(f"  on  {on[3]:9.1f} mails/s, CPU per mail {on_cpu * 1000:.2f} ms ({on[1]} greetings refused)")
    print(f"  ratio on/off: throughput {on[3] / off[3]:.3f}, CPU per mail {on_cpu / off_cpu:.3f}")


# The fair-share load's clients: ten LAN addresses, two of the 20 clients on
# each, so that none holds more than 2 places (3 for the moment a session that
# said 221 takes to give its place back) and the default share of 5 is
# counted at every accept and never reached.
FAIR_SOURCES = tuple(f"198.19.0.{10 + i}" for i in range(10))
FAIR_DOMAIN = "remote.test"  # the load's recipients' domain: a relay domain served by the sink


def spread_load_addresses(rig):
    """FAIR_SOURCES on the LAN namespace's interface (the rig gives it the first two)."""
    have = subprocess.run(["nsenter", f"--net={rig.lan_ns}", "--", "ip", "-4", "-o", "addr", "show", "dev", "eth0"],
                          capture_output=True, text=True, check=True).stdout
    batch = "".join(f"addr add {a}/24 dev eth0\n" for a in FAIR_SOURCES if f" {a}/" not in have)
    subprocess.run(["nsenter", f"--net={rig.lan_ns}", "--", "ip", "-batch", "-"], input=batch.encode(), check=True)


@contextlib.contextmanager
def clients_that_may_not_relay(rig):
    """No network may relay (smtp_relay_ip gone), and the load's recipients'
    domain is a relay domain on the sink, as a site's inbound mail is: every
    client is counted in its share and looked up in the lists."""
    relay_ip = rig.path("firewall", "smtp_relay_ip")
    kept = open(relay_ip).read() if os.path.exists(relay_ip) else None
    if kept is not None:
        os.unlink(relay_ip)
    rig.write_policy("smtp_relay_domain", f"{FAIR_DOMAIN} {SERVER_1}\n")
    try:
        yield
    finally:
        os.unlink(rig.path("firewall", "smtp_relay_domain"))
        if kept is not None:
            rig.write_policy("smtp_relay_ip", kept)


def mail_log_lookups(rig):
    """The mail log's entries since the last call, and how many of them carry the lists' dnsbl= field."""
    entries = [r for r in rig.log_records() if r.startswith("<22>") and " ms=" in r]
    rig.syslog.clear()
    return len(entries), sum(" dnsbl=" in r for r in entries)


def connection_refusals(rig):
    """The daemon's refused connections so far by result (refused_share, refused_limit, ...), from tarnwick-stats."""
    exposition = subprocess.run(rig.appliance_command([STATS_TOOL_PATH, "--prometheus"]), capture_output=True,
                                text=True, check=True, timeout=30).stdout
    found = re.findall(r'^tarnwick_connections_total\{result="(refused_\w+)"\} (\d+)', exposition, re.MULTILINE)
    return {result: int(value) for result, value in found}


def fair_share_cost(rig, seconds):
    """The server on the LAN (where the accept path's own share is largest) and
    20 clients that may not relay, from ten addresses (two each), one mail per
    connection, the same seconds each, in one run: "off", a share of 20 (none)
    and no lists; "on", the default share of 5, counted at every accept and
    never reached, and three lists that list every client (no threshold, so
    none is refused), asked of a dnsmasq in the appliance's namespace that
    answers with TTL 0, so that every connection asks all three; "on, answers
    kept", the same with TTL 60, so that the table the sessions share answers.
    CPU per mail is the daemon's with its sessions; the resolver's is apart.
    The figures listener is on in every row, read only after each measurement,
    for the share's refusals apart from those at the limit of 20 places."""
    spread_load_addresses(rig)
    with_figures(rig, "127.0.0.1:9325")
    rows = (("off", "20", "off"), ("on", None, "asked"), ("on, answers kept", None, "kept"))
    resolvers = {mode: start_local_resolver(rig, address, ttl, FAIR_SOURCES)
                 for mode, (address, ttl) in RESOLVERS.items()}
    sink = start_sink(rig, 0)
    figures = {}
    try:
        with clients_that_may_not_relay(rig):
            for name, share, lists in rows:
                with_share(rig, share)
                set_lists(rig, lists)
                load(rig, 25, CLIENT_COUNTS[0], 1, sources=FAIR_SOURCES)  # warm-up
                settle(rig)
                mail_log_lookups(rig)
                refusals_before = connection_refusals(rig)
                resolver = resolvers.get(lists)
                resolver_before = cpu_seconds(resolver.pid) if resolver else 0
                measured = measured_load(rig, rig.daemon_pid(), CLIENT_COUNTS[0], seconds, FAIR_SOURCES)
                resolver_cpu = (cpu_seconds(resolver.pid) - resolver_before) if resolver else 0
                refusals = {result: value - refusals_before.get(result, 0)
                            for result, value in connection_refusals(rig).items()}
                figures[name] = (*measured, resolver_cpu / max(measured[0][0], 1), mail_log_lookups(rig), refusals)
            set_lists(rig, "off")
            with_share(rig, None)
            with_figures(rig, None)
    finally:
        sink.kill()
        sink.wait()
        for resolver in resolvers.values():
            resolver.kill()
            resolver.wait()
    print(f"the share and the DNS block lists off and on, the server on the LAN, {CLIENT_COUNTS[0]} clients that may "
          f"not relay from {len(FAIR_SOURCES)} addresses, {len(ZONES)} lists listing each (no threshold) answered by a "
          f"dnsmasq in the appliance's namespace:")
    for name, ((mails, refused, failed, rate), cpu, resolver_cpu, (logged, looked_up), refusals) in figures.items():
        print(f"  {name:17} {rate:9.1f} mails/s, CPU per mail {cpu * 1000:.3f} ms (resolver {resolver_cpu * 1000:.3f} "
              f"ms); {refused} greetings refused ({refusals.get('refused_share', 0)} at the share, "
              f"{refusals.get('refused_limit', 0)} at the limit), {failed} failed; {looked_up} of {logged} logged "
              f"mails with dnsbl=")
    (off, off_cpu, *_), (asked, asked_cpu, *_), (kept, kept_cpu, *_) = figures.values()
    for name, on, on_cpu in (("on", asked, asked_cpu), ("on, answers kept", kept, kept_cpu)):
        print(f"  ratio {name}/off: throughput {on[3] / off[3]:.3f}, CPU per mail {on_cpu / off_cpu:.3f}")
    print(f"share and lists on: throughput ratio {asked[3] / off[3]:.3f} (answers asked), "
          f"{kept[3] / off[3]:.3f} (answers kept)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=8)
    parser.add_argument("--share-only", action="store_true", help="only the share's cost")
    parser.add_argument("--fair-share", action="store_true",
                        help="only the share's and the DNS block lists' cost for clients that may not relay")
    options = parser.parse_args()
    rig = Rig()
    try:
        if options.fair_share:
            open_client_ports(rig)
            fair_share_cost(rig, options.seconds)
            return
        if options.share_only:
            rig.write_policy("smtp_relay_ip", "198.19.0.0 255.255.255.0\nfd00:19::/64\n")
            open_client_ports(rig)
            share_cost(rig, options.seconds)
            return
        rig.write_policy("smtp_relay_ip", "198.19.0.0 255.255.255.0\nfd00:19::/64\n")
        open_client_ports(rig)
        rig.start_daemon()
        print(f"{MAIL_SIZE // 1024} KB mails, one mail per connection, {options.seconds} s per measurement")
        print("  the proxy serves at most 20 clients at once; a session that has given its client the 221 no longer "
              "counts while it finishes with its server, so with 20 clients a refused greeting (421, retried after "
              "10 ms) is rare; the bare relay counts its children until it reaps them")
        for delay, label in ((20, "server answering 20 ms after each command (across the internet)"),
                             (0, "server answering at once (LAN)")):
            sink = start_sink(rig, delay)
            try:
                load(rig, DIRECT_PORT, CLIENT_COUNTS[0], 1)  # warm-up
                for clients in CLIENT_COUNTS:
                    direct = load(rig, DIRECT_PORT, clients, options.seconds)
                    proxied, proxied_cpu = measured_load(rig, rig.daemon_pid(), clients, options.seconds)
                    rows = [("direct", direct), ("proxied", proxied)]
                    bare = None
                    if delay and clients == CLIENT_COUNTS[0]:
                        rig.stop_daemon()
                        relay = start_bare_relay(rig)
                        try:
                            bare, bare_cpu = measured_load(rig, relay.pid, clients, options.seconds)
                        finally:
                            relay.kill()
                            relay.wait()
                            rig.start_daemon()
                        rows.append(("bare", bare))
                    print(f"{label}, {clients} clients:")
                    for name, (mails, refused, failed, rate) in rows:
                        print(f"  {name:8} {rate:9.1f} mails/s ({mails} mails, {refused} greetings refused at the "
                              f"limit, {failed} failed)")
                    print(f"  ratio proxied/direct: {proxied[3] / direct[3]:.3f}")
                    if bare:
                        print(f"  ratio bare relay/direct: {bare[3] / direct[3]:.3f} (the process model's reference)")
                        print(f"  CPU per mail: proxied {proxied_cpu * 1000:.2f} ms, bare relay {bare_cpu * 1000:.2f} ms, "
                              f"proxied/bare {proxied_cpu / bare_cpu:.2f}")
            finally:
                sink.kill()
                sink.wait()
        sink = start_sink(rig, 20, SERVER6_1)
        try:
            load(rig, DIRECT_PORT, CLIENT_COUNTS[0], 1, SERVER6_1)  # warm-up
            direct = load(rig, DIRECT_PORT, CLIENT_COUNTS[0], options.seconds, SERVER6_1)
            proxied = load(rig, 25, CLIENT_COUNTS[0], options.seconds, SERVER6_1)
            print(f"IPv6 clients and server, the server 20 ms away, {CLIENT_COUNTS[0]} clients:")
            for name, (mails, refused, failed, rate) in (("direct", direct), ("proxied", proxied)):
                print(f"  {name:8} {rate:9.1f} mails/s ({mails} mails, {refused} greetings refused at the limit, "
                      f"{failed} failed)")
            print(f"  ratio proxied/direct over IPv6: {proxied[3] / direct[3]:.3f}")
        finally:
            sink.kill()
            sink.wait()
        privilege_cost(rig, options.seconds)
        figures_cost(rig, options.seconds)
        share_cost(rig, options.seconds)
        sink = start_sink(rig, 0)
        try:
            memory = idle_child_memory(rig)
        finally:
            sink.kill()
            sink.wait()
        uss = memory.get("Private_Clean", 0) + memory.get("Private_Dirty", 0)
        print(f"idle session child: USS {uss} kB (Rss {memory.get('Rss')} kB, Pss {memory.get('Pss')} kB)")
    finally:
        rig.close()


if __name__ == "__main__":
    main()
