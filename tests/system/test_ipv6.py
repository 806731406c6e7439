"""Mail over IPv6 is filtered like mail over IPv4: IPv6 clients through the
inet redirect to IPv6 servers (unique local addresses inside the appliance),
relay control with IPv6 networks, the loop test, and a forward and a sender
call-back to an exchanger that has only an AAAA record."""
import pytest

from rig import (APPLIANCE_LAN6, LAN_CLIENT, LAN_CLIENT6, LAN_CLIENT6_2, SERVER_1, SERVER_2, SERVER6_1, SERVER6_2,
                 SERVER6_3)
from sites import relay_domain_site, rig_with
from smtp_client import LineClient
from test_captured_mail import EICAR, PROXY_250, PROXY_354, events_for, message, traced, traces
from test_relay_dialogue import commands_seen, wait_for
from test_sender_authentication import AUTHSERV_ID, SETTINGS, delivered_results, in_appliance, set_setting
from test_spam_scoring import VIRUS_CHECK_OFF, antispam

RELAY_DENIED = "550 <x@foreign.test> Relay access denied"


@pytest.fixture(scope="module")
def rig():
    yield from rig_with(clamd=True, spamd=True, dns=(
        "--mx-host=v6only.test,mx.v6only.test,10", f"--host-record=mx.v6only.test,{SERVER6_3}",
        f"--host-record=client6.lan.test,{LAN_CLIENT6}",
        f"--txt-record=v6pass.test,v=spf1 ip4:198.18.0.0/15 ip6:{LAN_CLIENT6}/128 -all",
        "--txt-record=v6fail.test,v=spf1 ip6:fd00:99::/64 -all"))


@pytest.fixture
def site(rig):
    """example.test is a relay domain served by SERVER6_2; the real servers listen on IPv6 and IPv4."""
    with relay_domain_site(rig, [("smtp_relay_domain", f"example.test {SERVER6_2}\n")], servers=False) as site:
        site.server = site.start_server(SERVER6_1)
        site.domain_server = site.start_server(SERVER6_2)
        site.server4 = site.start_server(SERVER_1)
        yield site


def dialogue(client, recipient, data=None, sender="alice@b.test"):
    """EHLO, MAIL, RCPT and, with data, DATA and the content: every reply."""
    replies = [client.reply()]
    replies.append(client.command("EHLO client.test"))
    replies.append(client.command(f"MAIL FROM:<{sender}>"))
    replies.append(client.command(f"RCPT TO:<{recipient}>"))
    if data is not None:
        replies.append(client.command("DATA"))
        client.send_raw(data + ".\r\n")
        replies.append(client.reply())
    client.command("QUIT")
    return replies


def test_ipv6_client_passes_through_to_an_ipv6_server(site):
    site.write_policy("smtp_relay_ip", "fd00:19::/64\n")
    site.start_daemon(channels=(1, 2, 3))
    replies = dialogue(LineClient.connect(site, SERVER6_1), "x@foreign.test", message())
    assert replies[0] == ["220 mx.test ESMTP Tarnwick"]
    assert replies[-1] == ["250 2.0.0 Message queued"]
    [delivered] = site.server.messages()
    assert delivered["data"] == message()
    assert traced(site, f"client address: {LAN_CLIENT6}")
    assert traced(site, f"Real-server adress is [{SERVER6_1}]:25")


def test_ipv6_client_captured_scanned_and_delivered_to_an_ipv6_domain_server(site):
    site.start_daemon(channels=(1, 2, 3))
    replies = dialogue(LineClient.connect(site, SERVER6_1), "user@example.test", message(body=EICAR + "\r\n"))
    assert replies[-2:] == [[PROXY_354], [PROXY_250]]
    [notice] = site.domain_server.messages()
    assert notice["rcpt_tos"] == ["user@example.test"] and EICAR not in notice["data"]
    assert events_for(site) == ["Orvik Say(EMAIL): ADDITION_ITEM 0 user@example.test 2 3"]
    assert site.server.messages() == [] and site.server4.received() == ""


def test_an_ipv6_clients_reverse_name_is_confirmed_by_its_aaaa_record(site):
    site.write_policy("antivirus", VIRUS_CHECK_OFF)
    site.write_policy("antispam", antispam())
    site.start_daemon(channels=(1, 2, 3))
    replies = dialogue(LineClient.connect(site, SERVER6_1), "user@example.test", message())
    assert replies[-2:] == [[PROXY_354], [PROXY_250]]
    assert traced(site, f"reverse name of {LAN_CLIENT6}: client6.lan.test")
    assert not any(t.startswith("check_spam rule: ") and "RDNS_NONE" in t for t in traces(site))


@pytest.mark.parametrize("relay_ips, client, allowed", [
    ("fd00:19::/64\n", LAN_CLIENT6, True),
    ("fd00:19::10/128\n", LAN_CLIENT6_2, False),
    ("fd00:99::/32\n", LAN_CLIENT6, False),
    ("0.0.0.0 0.0.0.0\n", LAN_CLIENT6, False),       # an IPv4 line never matches an IPv6 client
    ("fd00:19::/64\n", LAN_CLIENT, False),            # nor an IPv6 line an IPv4 client
    ("0.0.0.0 0.0.0.0\nfd00:19::/64\n", LAN_CLIENT, True),
], ids=["network", "other-host", "other-network", "ipv4-line", "ipv4-client", "ipv4-line-for-ipv4"])
def test_relay_control_with_ipv6_networks(site, relay_ips, client, allowed):
    site.write_policy("smtp_relay_ip", relay_ips)
    site.start_daemon()
    server = SERVER6_1 if ":" in client else SERVER_1
    replies = dialogue(LineClient.connect(site, server, source=client), "x@foreign.test")
    assert (replies[3] == ["250 OK"]) == allowed
    assert (replies[3] == [RELAY_DENIED]) != allowed


def test_an_odd_relay_line_is_traced_naming_the_file_and_the_line(site):
    site.write_policy("smtp_relay_ip", "198.19.0.0 255.255.255.0\n2001:db8::/200\n10.0.0.0 /24\n")
    site.start_daemon(channels=(1,))
    dialogue(LineClient.connect(site, SERVER_1), "x@foreign.test")
    assert wait_for(lambda: len([t for t in traces(site) if t.startswith("smtp_relay_ip line ")]) == 2)
    odd = [t for t in traces(site) if t.startswith("smtp_relay_ip line ")]
    assert [t.split(":", 1)[0] for t in odd] == ["smtp_relay_ip line 2", "smtp_relay_ip line 3"]
    assert odd[0].endswith("skipped") and "read as written" in odd[1]


def test_ipv6_loop_destinations_are_refused(site):
    site.start_daemon()
    for destination in ("::1", APPLIANCE_LAN6):
        client = LineClient.connect(site, destination, source="::", namespace=site.appliance)
        assert client.reply() == ["421 Oops, that would loop!"]
        assert client.closed()


def test_forward_and_call_back_to_an_exchanger_with_only_an_aaaa_record(site):
    site.sender_server = site.start_server(SERVER6_3)
    site.write_policy("antivirus", VIRUS_CHECK_OFF)
    # every mail is spam, forwarded only to admin@v6only.test; the call-back probes v6only.test
    site.write_policy("antispam", antispam(sender=1, actions=2, threshold=0).replace(
        "spam@example.test", "admin@v6only.test"))
    site.start_daemon(channels=(1, 2, 3))
    replies = dialogue(LineClient.connect(site, SERVER6_1), "user@example.test", message(), sender="bob@v6only.test")
    assert replies[-1] == [PROXY_250]
    assert wait_for(lambda: site.sender_server.messages())
    [forwarded] = site.sender_server.messages()
    assert forwarded["rcpt_tos"] == ["admin@v6only.test"]
    seen = commands_seen(site.sender_server)
    assert "HELO example.test" in seen  # the call-back's probe, in the recipient's domain's name
    assert "RCPT TO:<bob@v6only.test>" in seen
    assert traced(site, f"checkSenderAccount: {SERVER6_3}")


def test_an_ipv4_session_beside_them_is_unchanged(site):
    site.write_policy("smtp_relay_ip", "198.19.0.0 255.255.255.0\nfd00:19::/64\n")
    site.start_daemon(channels=(1,))
    replies = dialogue(LineClient.connect(site, SERVER_1), "x@foreign.test", message())
    assert replies[0] == ["220 mx.test ESMTP Tarnwick"] and replies[-1] == ["250 2.0.0 Message queued"]
    assert traced(site, f"client address: {LAN_CLIENT}")
    assert site.server4.messages()[0]["data"] == message()


@pytest.mark.parametrize("sender, spf", [("alice@v6pass.test", "pass"), ("alice@v6fail.test", "fail")])
def test_spf_checks_an_ipv6_clients_own_address(site, sender, spf):
    set_setting(site, "authentication", "report")
    set_setting(site, "authserv_id", AUTHSERV_ID)
    try:
        site.start_daemon(channels=(1, 2, 3))
        replies = dialogue(LineClient.connect(site, SERVER6_1), "user@example.test", message(), sender=sender)
        assert replies[-2:] == [[PROXY_354], [PROXY_250]]
        _, found = delivered_results(site)
        [(result, properties, _)] = found["spf"]
        assert (result, properties.get("smtp.mailfrom")) == (spf, sender)
    finally:
        in_appliance(site, "rm -f " + " ".join(f"/etc/tarnwick/{name}" for name in SETTINGS))
