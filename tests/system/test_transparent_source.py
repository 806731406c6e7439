"""The transparent source on a stock kernel (/etc/tarnwick/transparent: on):
with the shipped return routing the real server and the relay domain's
server see the LAN client as their peer, over IPv4 and IPv6; without the
setting they see the appliance; with the setting but no routing the mail
still arrives, from the appliance, after one trace. The sessions hold no
capability for it: a session taken over cannot change the firewall."""
import subprocess

import pytest

from rig import DAEMON_PATH, LAN_CLIENT, LAN_CLIENT6, LAN_CLIENT_2, PROJECT, SERVER6_1, SERVER_1
from sites import relay_domain_site, rig_with
from smtp_client import LineClient
from test_captured_mail import message, traces
from test_privileges import status_of
from test_relay_dialogue import wait_for

APPLIANCE_WAN, APPLIANCE_WAN6 = "198.18.0.1", "fd00:18::1"
ROUTING = [["nft", "-f", f"{PROJECT}/install/transparent-routing.nft"],
           ["ip", "rule", "add", "fwmark", "1", "lookup", "100"],
           ["ip", "route", "add", "local", "0.0.0.0/0", "dev", "lo", "table", "100"],
           ["ip", "-6", "rule", "add", "fwmark", "1", "lookup", "100"],
           ["ip", "-6", "route", "add", "local", "::/0", "dev", "lo", "table", "100"]]
UNROUTING = [["nft", "delete", "table", "inet", "tarnwick_transparent"],
             ["ip", "rule", "del", "fwmark", "1", "lookup", "100"],
             ["ip", "route", "flush", "table", "100"],
             ["ip", "-6", "rule", "del", "fwmark", "1", "lookup", "100"],
             ["ip", "-6", "route", "flush", "table", "100"]]
GAVE_UP = "from the client's address"


@pytest.fixture(scope="module")
def rig():
    yield from rig_with(clamd=True)


def in_appliance_net(rig, commands, check=True):
    for argv in commands:
        subprocess.run(["nsenter", f"--net={rig.appliance_ns}", "--", *argv], check=check, capture_output=True)


@pytest.fixture(params=["routed", "no-setting", "no-routing"])
def site(rig, request):
    policies = [("smtp_relay_ip", f"{LAN_CLIENT_2} 255.255.255.255\nfd00:19::/64\n")]
    with relay_domain_site(rig, policies) as site:
        site.server6 = site.start_server(SERVER6_1)
        site.case = request.param
        setting = "rm -f /etc/tarnwick/transparent" if request.param == "no-setting" else \
            "mkdir -p /etc/tarnwick && echo on > /etc/tarnwick/transparent"
        subprocess.run(site.appliance_command(["sh", "-c", setting]), check=True)
        if request.param == "routed":
            in_appliance_net(site, ROUTING)
        site.start_daemon(channels=(1,))
        try:
            yield site
        finally:
            in_appliance_net(site, UNROUTING, check=False)
            subprocess.run(site.appliance_command(["rm", "-f", "/etc/tarnwick/transparent"]), check=True)


def mail(rig, server, source, recipient):
    client = LineClient.connect(rig, server, source=source)
    assert client.reply()[0].startswith("220")
    client.command("EHLO client.test")
    assert client.command("MAIL FROM:<alice@b.test>")[0].startswith("250")
    assert client.command(f"RCPT TO:<{recipient}>")[0].startswith("250")
    assert client.command("DATA")[0].startswith("354")
    client.send_raw(message() + ".\r\n")
    reply = client.reply()
    client.command("QUIT")
    client.close()
    return reply[0]


def peer_of(server):
    [delivered] = server.messages()
    return delivered["peer"]


@pytest.mark.parametrize("road", ["passed", "captured", "passed-ipv6"])
def test_the_server_sees_the_client_where_the_appliance_routes_the_answers(site, road):
    server, source, recipient, appliance = {
        "passed": (site.server, LAN_CLIENT_2, "x@foreign.test", APPLIANCE_WAN),
        "captured": (site.domain_server, LAN_CLIENT, "user@example.test", APPLIANCE_WAN),
        "passed-ipv6": (site.server6, LAN_CLIENT6, "x@foreign.test", APPLIANCE_WAN6),
    }[road]
    target = SERVER6_1 if road == "passed-ipv6" else SERVER_1
    assert mail(site, target, source, recipient).startswith("250")
    assert wait_for(lambda: server.messages())
    assert peer_of(server) == (source if site.case == "routed" else appliance)
    gave_up = [line for line in traces(site) if GAVE_UP in line]
    assert len(gave_up) == (1 if site.case == "no-routing" else 0), gave_up


CAPABILITY_SETS = ("CapEff", "CapPrm", "CapInh", "CapAmb")
NET_ADMIN = 1 << 12


def with_credentials_of(rig, pid, argv):
    """argv run inside the appliance as the process pid would run it: its
    user, group, groups and effective capabilities (raised as ambient ones)."""
    status = status_of(pid)
    effective = int(status["CapEff"], 16)
    capabilities = ",".join(f"+cap_{bit}" for bit in range(64) if effective >> bit & 1) or "-all"
    groups = ",".join(status["Groups"].split())
    return subprocess.run(rig.appliance_command(
        ["setpriv", f"--reuid={status['Uid'].split()[0]}", f"--regid={status['Gid'].split()[0]}",
         f"--groups={groups}" if groups else "--clear-groups", f"--inh-caps={capabilities}",
         f"--ambient-caps={capabilities}", *argv]), capture_output=True, text=True)


def ruleset(rig):
    return subprocess.run(["nsenter", f"--net={rig.appliance_ns}", "--", "nft", "list", "ruleset"],
                          check=True, capture_output=True, text=True).stdout


@pytest.mark.parametrize("site", ["routed"], indirect=True)
def test_a_session_connects_from_the_client_with_no_capability_and_cannot_touch_the_firewall(site):
    client = LineClient.connect(site, SERVER_1, source=LAN_CLIENT)
    assert client.reply()[0].startswith("220")  # the session is connected to the real server
    daemon = site.daemon_pid()
    [session] = [pid for pid in site.daemon_pids() if pid != daemon]
    for set_name in CAPABILITY_SETS:
        assert int(status_of(session)[set_name], 16) == 0, (set_name, status_of(session)[set_name])
    # the daemon and its waiting spare keep CAP_NET_ADMIN permitted only, for
    # the sessions still to come; never effective, inherited or ambient
    for pid in site.daemon_pids(spares=True):
        if pid == session:
            continue
        status = status_of(pid)
        assert [int(status[name], 16) for name in CAPABILITY_SETS] == [0, NET_ADMIN, 0, 0], (pid, status)
    before = ruleset(site)
    assert 'redirect to :25' in before and "tarnwick_transparent" in before
    flushed = with_credentials_of(site, session, ["nft", "flush", "ruleset"])
    assert flushed.returncode != 0 and "Operation not permitted" in flushed.stderr, flushed
    assert ruleset(site) == before
    # the session's connections still come from the client's address: the
    # first server's and, after the move, the relay domain's server's
    client.command("EHLO client.test")
    assert client.command("MAIL FROM:<alice@b.test>")[0].startswith("250")
    assert client.command("RCPT TO:<user@example.test>")[0].startswith("250")
    assert client.command("DATA")[0].startswith("354")
    client.send_raw(message() + ".\r\n")
    assert client.reply()[0].startswith("250")
    client.command("QUIT")
    client.close()
    assert wait_for(lambda: site.domain_server.messages())
    assert peer_of(site.domain_server) == LAN_CLIENT
    assert not [line for line in traces(site) if GAVE_UP in line]


def test_without_cap_net_admin_the_setting_is_said_and_mail_goes_on(rig):
    with relay_domain_site(rig) as site:
        subprocess.run(site.appliance_command(["sh", "-c", "mkdir -p /etc/tarnwick && echo on > /etc/tarnwick/transparent"]),
                       check=True)
        try:
            site.stop_daemon()
            started = subprocess.run(site.appliance_command(["setpriv", "--bounding-set", "-net_admin", DAEMON_PATH]),
                                     capture_output=True, text=True, timeout=10)
            assert started.returncode == 0, started.stderr
            assert "no transparent source: the daemon lacks CAP_NET_ADMIN" in started.stderr
            assert wait_for(lambda: site.daemon_pid() and site._listening())
            assert mail(site, SERVER_1, LAN_CLIENT, "user@example.test").startswith("250")
            assert wait_for(lambda: site.domain_server.messages())
            assert peer_of(site.domain_server) == APPLIANCE_WAN
        finally:
            subprocess.run(site.appliance_command(["rm", "-f", "/etc/tarnwick/transparent"]), check=True)
