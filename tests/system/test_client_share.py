"""One client's share of the places: at most five of the twenty for one IPv4
address or one IPv6 /64, refused by the daemon itself with no session made;
clients that may relay by their network exempt unless the setting counts
them; a session that ends, however, gives its share back."""
import contextlib
import os
import signal
import subprocess

import pytest

from rig import LAN_CLIENT, LAN_CLIENT6, LAN_CLIENT6_2, LAN_CLIENT_2, SERVER6_1, SERVER_1
from smtp_client import LineClient
from test_daemon import owns_port
from test_figures import ENDPOINT, family, samples
from test_relay_dialogue import PROXY_QUIT, wait_for
from test_session_readiness import live_sessions, one_spare

SHARE_REPLY = "421 4.7.0 Too many connections from your host, try again later"
LAN_NETWORKS = "198.19.0.0 255.255.255.0\nfd00:19::/64\n"
# an IPv6 client in a /64 of its own, beside the LAN's fd00:19::/64
OTHER_NET6 = "fd00:19:0:1::10"


def in_appliance(rig, script):
    subprocess.run(rig.appliance_command(["sh", "-c", script]), check=True)


def set_share(rig, text):
    """/etc/tarnwick/client_share (None: no file) and the metrics listener; the daemon restarted."""
    script = "mkdir -p /etc/tarnwick && echo %s:%d > /etc/tarnwick/metrics" % ENDPOINT
    script += " && rm -f /etc/tarnwick/client_share" if text is None else f" && printf '{text}' > /etc/tarnwick/client_share"
    in_appliance(rig, script)
    rig.start_daemon(channels=(1,))


@pytest.fixture
def site(appliance):
    appliance.server6 = appliance.start_server(SERVER6_1)
    with appliance.lan():  # a second /64 on the LAN, routed by the appliance
        subprocess.run(["ip", "addr", "add", f"{OTHER_NET6}/64", "dev", "eth0", "nodad"], check=True)
    with appliance.appliance():
        subprocess.run(["ip", "-6", "route", "add", "fd00:19:0:1::/64", "dev", "lan0"], check=True)
    try:
        set_share(appliance, None)
        yield appliance
    finally:
        with appliance.appliance():
            subprocess.run(["ip", "-6", "route", "del", "fd00:19:0:1::/64", "dev", "lan0"], check=False)
        with appliance.lan():
            subprocess.run(["ip", "addr", "del", f"{OTHER_NET6}/64", "dev", "eth0"], check=False)
        in_appliance(appliance, "rm -f /etc/tarnwick/metrics /etc/tarnwick/client_share")


def connect(rig, source):
    return LineClient.connect(rig, SERVER6_1 if ":" in source else SERVER_1, source=source)


def greeted_from(rig, source):
    client = connect(rig, source)
    greeting = client.reply()
    assert greeting and greeting[-1].startswith("220"), (source, greeting)
    return client


def refused_from(rig, source):
    client = connect(rig, source)
    assert client.reply() == [SHARE_REPLY]
    assert client.closed()


def connections(rig):
    return family(samples(rig)[0], "tarnwick_connections_total", "result")


def trace_seen(rig, text):
    """Whether a trace record ends in text, within a few seconds."""
    seen = []
    return wait_for(lambda: seen.extend(rig.log_records()) or any(record.endswith(text) for record in seen))


@pytest.mark.parametrize("sources, other, key", [
    ([LAN_CLIENT], LAN_CLIENT_2, LAN_CLIENT),
    ([LAN_CLIENT6, LAN_CLIENT6_2], OTHER_NET6, "fd00:19::/64"),  # two addresses of one /64: one client
], ids=["ipv4-address", "ipv6-slash-64"])
def test_a_client_gets_five_places_and_the_sixth_is_refused_by_the_daemon(site, sources, other, key):
    held = [greeted_from(site, sources[n % len(sources)]) for n in range(5)]
    spare = one_spare(site)
    assert len(live_sessions(site)) == 5
    refused_from(site, sources[-1])
    # no session process was made for it: the same spare still waits and five serve
    assert one_spare(site) == spare and len(live_sessions(site)) == 5
    assert connections(site)["refused_share"] == 1
    assert trace_seen(site, f"client {key} holds 5 places, its share of 5: new connection refused")
    other_client = greeted_from(site, other)  # another client is served beside them
    for client in held:  # and the five go on undisturbed
        assert client.command("NOOP") == ["250 OK"]
    assert held[0].command("QUIT") == [PROXY_QUIT] and held[0].closed()
    newcomer = greeted_from(site, sources[0])  # the share given back by a session done with its client
    refused_from(site, sources[0])
    assert connections(site) == {"served": 7, "refused_limit": 0, "loop": 0, "refused_relay": 0, "refused_share": 2,
                                 "refused_rate": 0}
    for client in held[1:] + [other_client, newcomer]:
        client.close()


@pytest.mark.parametrize("relay_ips, setting, served", [
    ("", "2\n", 2),                 # the operator's share
    (LAN_NETWORKS, None, 7),        # a client that may relay by its network is not held to it
    (LAN_NETWORKS, "5 relaying\n", 5),
    (LAN_NETWORKS, "3\nrelaying\n", 3),
    ("", "20\n", 7),                # every place: no share, the limit alone holds
    ("", "0\n", 5),                 # no number from 1 to 20: the default stands
], ids=["share-2", "relaying-exempt", "relaying-counted", "relaying-on-its-line", "share-20", "odd-number"])
@pytest.mark.parametrize("source", [LAN_CLIENT, LAN_CLIENT6])
def test_the_setting_and_the_exemption_of_clients_that_may_relay(site, relay_ips, setting, served, source):
    site.write_policy("smtp_relay_ip", relay_ips)
    set_share(site, setting)
    held = [greeted_from(site, source) for _ in range(served)]
    if served < 7:
        refused_from(site, source)
    assert connections(site)["refused_share"] == (0 if served == 7 else 1)
    for client in held:
        client.close()


def test_a_relaying_client_added_to_the_policy_while_the_daemon_runs_is_exempt_at_its_next_connection(site):
    held = [greeted_from(site, LAN_CLIENT) for _ in range(5)]
    refused_from(site, LAN_CLIENT)
    site.write_policy("smtp_relay_ip", LAN_NETWORKS)
    held.append(greeted_from(site, LAN_CLIENT))
    site.write_policy("smtp_relay_ip", f"{LAN_CLIENT_2} 255.255.255.255\n")
    refused_from(site, LAN_CLIENT)
    for client in held:
        client.close()


def session_serving(rig, client):
    port = client.sock.getsockname()[1]
    return next(pid for pid in live_sessions(rig) if owns_port(pid, port))


def test_a_killed_session_gives_its_share_back(site):
    held = [greeted_from(site, LAN_CLIENT) for _ in range(5)]
    refused_from(site, LAN_CLIENT)
    killed = session_serving(site, held[2])
    os.kill(killed, signal.SIGKILL)
    assert wait_for(lambda: not os.path.exists(f"/proc/{killed}"))  # reaped by the daemon
    newcomer = greeted_from(site, LAN_CLIENT)
    refused_from(site, LAN_CLIENT)
    assert newcomer.command("NOOP") == ["250 OK"]
    for client in held + [newcomer]:
        with contextlib.suppress(OSError):
            client.close()
