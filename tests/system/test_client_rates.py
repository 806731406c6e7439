"""Rates per client (/etc/tarnwick/rates): connections a minute refused by the
daemon itself, mails a minute at MAIL, recipients a mail at RCPT, each with
its own temporary reply and nothing of the refused step at the server; a
client that may relay is never limited."""
import subprocess

import pytest

from rig import LAN_CLIENT, LAN_CLIENT6, LAN_CLIENT6_2, LAN_CLIENT_2, SERVER6_1, SERVER_1
from sites import relay_domain_site, rig_with
from smtp_client import LineClient
from test_captured_mail import message, traces
from test_figures import ENDPOINT, family, samples
from test_relay_dialogue import commands_seen, wait_for

CONNECTION_RATE = "421 4.7.0 Connection rate limit exceeded, try again later"
MAIL_RATE = "451 4.7.1 Too many mails from your host, try again later"
TOO_MANY_RECIPIENTS = "452 4.5.3 Too many recipients"
LIMIT = 3


@pytest.fixture(scope="module")
def rig():
    yield from rig_with()


def in_appliance(rig, script):
    subprocess.run(rig.appliance_command(["sh", "-c", script]), check=True)


@pytest.fixture
def site(rig):
    # LAN_CLIENT_2 may relay by its network; LAN_CLIENT may not.
    with relay_domain_site(rig, [("smtp_relay_ip", f"{LAN_CLIENT_2} 255.255.255.255\n")]) as site:
        in_appliance(site, "mkdir -p /etc/tarnwick && echo %s:%d > /etc/tarnwick/metrics" % ENDPOINT)
        try:
            yield site
        finally:
            in_appliance(site, "rm -f /etc/tarnwick/metrics /etc/tarnwick/rates")


def connect(rig, source, server=SERVER_1):
    client = LineClient.connect(rig, server, source=source)
    return client, client.reply()


def connections(rig, source):
    """LIMIT + 1 connections, one after the other: the replies the last one got
    and how many reached the server."""
    before = len(rig.server.connections())
    for _ in range(LIMIT):
        client, greeting = connect(rig, source)
        assert greeting[-1].startswith("220"), greeting
        assert client.command("QUIT")[0].startswith("221")
        client.close()
    assert wait_for(lambda: len(rig.server.connections()) == before + LIMIT)
    client, last = connect(rig, source)
    if last == [CONNECTION_RATE]:
        assert client.closed()
    else:
        client.command("QUIT")
    client.close()
    return last, len(rig.server.connections()) - before


def mails(rig, source):
    """LIMIT + 1 MAIL commands on one connection: the last reply and the MAIL
    lines the server saw."""
    client, _ = connect(rig, source)
    client.command("EHLO client.test")
    for _ in range(LIMIT):
        assert client.command("MAIL FROM:<alice@b.test>")[0].startswith("250")
        assert client.command("RSET")[0].startswith("250")
    last = client.command("MAIL FROM:<alice@b.test>")
    client.command("QUIT")
    client.close()
    return last, sum(line.startswith("MAIL") for line in commands_seen(rig.server))


def recipients(rig, source):
    """A mail for LIMIT + 1 recipients of the relay domain: the reply to the
    last RCPT and the RCPT lines its server saw; the mail goes to the others."""
    client, _ = connect(rig, source)
    client.command("EHLO client.test")
    assert client.command("MAIL FROM:<alice@b.test>")[0].startswith("250")
    for number in range(LIMIT):
        assert client.command(f"RCPT TO:<user{number}@example.test>")[0].startswith("250")
    last = client.command(f"RCPT TO:<user{LIMIT}@example.test>")
    assert client.command("DATA")[0].startswith("354")
    client.send_raw(message() + ".\r\n")
    assert client.reply()[0].startswith("250")
    # A new mail has its own count.
    assert client.command("MAIL FROM:<alice@b.test>")[0].startswith("250")
    assert client.command("RCPT TO:<again@example.test>")[0].startswith("250")
    client.command("QUIT")
    client.close()
    seen = [line for line in commands_seen(rig.domain_server) if line.startswith("RCPT")]
    assert wait_for(lambda: len(rig.domain_server.messages()) == 1)
    return last, len(seen) - 1  # the next mail's recipient aside


# rate: (its step, its refusal, what reaches the server when it holds)
CASES = {
    "connections": (connections, CONNECTION_RATE, LIMIT),
    "mails": (mails, MAIL_RATE, LIMIT),
    "recipients": (recipients, TOO_MANY_RECIPIENTS, LIMIT),
}


@pytest.mark.parametrize("relaying", [False, True], ids=["outside-client", "relaying-client"])
@pytest.mark.parametrize("rate", CASES)
def test_a_rate_over_its_limit_is_refused_for_now_and_the_server_never_sees_the_step(site, rate, relaying):
    step, refusal, held = CASES[rate]
    in_appliance(site, f"printf '# per client\\n{rate} {LIMIT}\\nbogus 5\\n' > /etc/tarnwick/rates")
    started = site.start_daemon(channels=(1,))
    assert 'tarnwick: /etc/tarnwick/rates line 3 "bogus 5" is not connections, mails or recipients' in started
    source = LAN_CLIENT_2 if relaying else LAN_CLIENT
    last, reached = step(site, source)
    if relaying:  # the site's own client: the step goes on as it would without the setting
        assert last[0].startswith("2") and last != [refusal], last
        assert reached == held + 1
    else:
        assert last == [refusal]
        assert reached == held
    values, exposition = samples(site)
    refusals = family(values, "tarnwick_rate_refusals_total", "rate")
    assert refusals == {name: int(name == rate and not relaying) for name in CASES}
    refused_connections = family(values, "tarnwick_connections_total", "result")["refused_rate"]
    assert refused_connections == int(rate == "connections" and not relaying)
    checked = subprocess.run(["promtool", "check", "metrics"], input=exposition, capture_output=True, text=True)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    if not relaying:
        said = {"connections": f"client {LAN_CLIENT} over its rate of {LIMIT} connections a minute: refused",
                "mails": f"client {LAN_CLIENT} over its rate of {LIMIT} mails a minute: MAIL refused",
                "recipients": f"mail from {LAN_CLIENT} at its {LIMIT} recipients: RCPT refused"}[rate]
        assert wait_for(lambda: said in traces(site))


def test_each_client_has_its_own_connection_rate_and_the_relay_networks_are_read_anew(site):
    in_appliance(site, f"echo 'connections {LIMIT}' > /etc/tarnwick/rates")
    site.start_daemon()
    assert connections(site, LAN_CLIENT)[0] == [CONNECTION_RATE]
    # LAN_CLIENT_2 may no longer relay: the daemon reads the changed file and
    # counts it on its own, served as LAN_CLIENT is refused.
    site.write_policy("smtp_relay_ip", "")
    last, reached = connections(site, LAN_CLIENT_2)
    assert last == [CONNECTION_RATE] and reached == LIMIT


def test_two_addresses_of_one_ipv6_64_share_their_connection_rate(site):
    server6 = site.start_server(SERVER6_1)
    in_appliance(site, f"echo 'connections {LIMIT}' > /etc/tarnwick/rates")
    site.start_daemon()
    before = len(server6.connections())
    for source in [LAN_CLIENT6] * (LIMIT - 1) + [LAN_CLIENT6_2]:
        client, greeting = connect(site, source, SERVER6_1)
        assert greeting[-1].startswith("220"), greeting
        client.command("QUIT")
        client.close()
    client, last = connect(site, LAN_CLIENT6_2, SERVER6_1)
    assert last == [CONNECTION_RATE] and client.closed()
    client.close()
    assert wait_for(lambda: len(server6.connections()) == before + LIMIT)
    # An IPv4 client is counted apart.
    client, greeting = connect(site, LAN_CLIENT)
    assert greeting[-1].startswith("220"), greeting
    client.close()
