"""TLS on both legs, an operator's choice: the client leg with a certificate
in /etc/tarnwick/tls, the server leg with "opportunistic" there. swaks and a
Python client against the unmodified daemon and real servers that offer
STARTTLS."""
import base64
import contextlib
import os
import re
import socket
import ssl
import subprocess
import time

import pytest

import test_figures as figures
from certificates import make_certificate
from conftest import TEST_USER
from rig import DNS_SERVER, LAN_CLIENT, LAN_CLIENT_2, SERVER6_1, SERVER6_3, SERVER_1, SERVER_2, SERVER_3
from sites import relay_domain_site, rig_with
from smtp_client import LineClient
from test_captured_mail import EICAR, PROXY_250, PROXY_354, events_for, message, traced, traces
from test_mail_safety import live_sessions
from test_relay_dialogue import commands_seen, wait_for
from test_sender_check import tool

READY = "220 2.0.0 Ready to start TLS"
SILENT_DNS = "198.18.0.54"  # a name server that answers nothing
DNS_RECORDS = (
    # the relay domain as the world sees it: its listed server, and the same
    # site's server by a second address
    "--mx-host=example.test,mx1.example.test,10", "--mx-host=example.test,mx2.example.test,20",
    f"--host-record=mx1.example.test,{SERVER_2}", f"--host-record=mx2.example.test,{SERVER_3},{SERVER6_3}",
    # no exchangers, only the domain's own addresses; an exchanger given as an
    # address; an exchanger without any
    f"--host-record=nomx.test,{SERVER_1},{SERVER6_1}", f"--mx-host=numericmx.test,{SERVER_3},10",
    "--mx-host=ghostmx.test,mx.ghostmx.test,10",
)


@pytest.fixture(scope="module")
def rig():
    for r in rig_with(clamd=True, dns=DNS_RECORDS):
        r.blackhole([SILENT_DNS])
        yield r


@pytest.fixture(scope="module")
def proxy_certificate(certificates):
    return make_certificate(certificates, "mx.example.test")


@pytest.fixture
def site(rig, certificate, proxy_certificate):
    """Both legs on; the servers offer STARTTLS; LAN_CLIENT_2 may relay."""
    with relay_domain_site(rig, [("smtp_relay_ip", f"{LAN_CLIENT_2} 255.255.255.255\n")], servers=False) as site:
        site.certificate = certificate
        site.install_tls(*proxy_certificate, server="opportunistic")
        yield site
    rig.remove_tls()


def start(rig, *options, channels=(1, 2, 3)):
    rig.server = rig.start_server(SERVER_1, "--tls", rig.certificate, *options)
    rig.domain_server = rig.start_server(SERVER_2, "--tls", rig.certificate, *options)
    return rig.start_daemon(channels=channels)


def swaks(rig, source, recipient, *options):
    return rig.run_in_lan(["swaks", "--server", SERVER_1, "--from", "alice@b.test", "--to", recipient,
                           "--helo", "client.test", "--local-interface", source, "--timeout", "30", *options],
                          capture_output=True, text=True)


@pytest.mark.parametrize("source, recipient", [(LAN_CLIENT, "user@example.test"), (LAN_CLIENT_2, "x@foreign.test")],
                         ids=["captured", "passed-through"])
def test_swaks_with_tls_on_both_legs(site, source, recipient):
    start(site)
    run = swaks(site, source, recipient, "--tls", "--body", "Hello over TLS")
    assert run.returncode == 0, run.stdout + run.stderr
    assert "TLS started" in run.stdout
    server = site.domain_server if source == LAN_CLIENT else site.server
    [delivered] = server.messages()
    assert "Hello over TLS" in delivered["data"]
    # the server leg: every connection the proxy made to that server carried TLS
    assert sorted(server.tls_connections()) == server.talking_connections()
    assert all(version.startswith("TLSv1.") and version >= "TLSv1.2" for version in server.tls_connections().values())
    assert traced(site, "TLS with the client started")
    if source == LAN_CLIENT:
        assert traced(site, "use_clamdcheck().....")
        assert events_for(site) == ["Orvik Say(EMAIL): ADDITION_ITEM 0 user@example.test 2 2"]


def certificate_seen(rig, source, server):
    """The certificate a client from source meets after STARTTLS to server, as DER."""
    client = LineClient.connect(rig, server, source=source)
    client.reply()
    client.command("EHLO client.test")
    assert client.command("STARTTLS")[0].startswith("220")
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    client.sock = context.wrap_socket(client.sock)
    client.buffer = b""
    return client, client.sock.getpeercert(binary_form=True)


@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3], ids=["tls12", "tls13"])
def test_a_client_resumes_its_tls_session_in_later_sessions(site, version):
    """Every session is a process of its own: the ticket one gave is taken
    back by the next ones (the daemon's ticket keys)."""
    start(site)
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.minimum_version = context.maximum_version = version
    session, reused = None, []
    for _ in range(3):
        client = LineClient.connect(site, SERVER_1, source=LAN_CLIENT)
        client.reply()
        client.command("EHLO client.test")
        assert client.command("STARTTLS")[0].startswith("220")
        client.sock = context.wrap_socket(client.sock, session=session)
        client.buffer = b""
        assert client.command("EHLO client.test")[0].startswith("250")
        reused.append(client.sock.session_reused)
        session = client.sock.session
        client.command("QUIT")
        with contextlib.suppress(OSError, ssl.SSLError):
            client.sock.unwrap()  # a clean end: a session ended otherwise is not offered again
        client.close()
    assert reused == [False, True, True]


def der_of(path):
    with open(path) as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


@pytest.mark.parametrize("outbound, source, server, whose", [
    ("passthrough", LAN_CLIENT_2, SERVER_1, "server"),
    (None, LAN_CLIENT_2, SERVER_1, "proxy"),
    ("passthrough", LAN_CLIENT, SERVER_1, "proxy"),
    ("passthrough", LAN_CLIENT_2, SERVER_2, "proxy"),
], ids=["passthrough", "terminate", "may-not-relay", "relay-domain-server"])
def test_outbound_tls_goes_through_only_for_relaying_clients_leaving_the_site(site, proxy_certificate, outbound,
                                                                             source, server, whose):
    site.install_tls(*proxy_certificate, server="opportunistic", outbound=outbound)
    start(site)
    client, seen = certificate_seen(site, source, server)
    expected = site.certificate.split(":")[0] if whose == "server" else proxy_certificate[0]
    assert seen == der_of(expected)
    ehlo = client.command("EHLO client.test")
    assert ehlo[-1].startswith("250")
    client.command("MAIL FROM:<alice@b.test>")
    outbound_mail = source == LAN_CLIENT_2 and server == SERVER_1
    recipient = "x@foreign.test" if outbound_mail else "user@example.test"
    assert client.command(f"RCPT TO:<{recipient}>")[0].startswith("250")
    assert client.command("DATA")[0].startswith("354")
    client.send_raw(message() + ".\r\n")
    assert client.reply()[0].startswith("250")
    client.command("QUIT")
    client.close()
    receiver = site.server if outbound_mail else site.domain_server
    assert wait_for(lambda: len(receiver.messages()) == 1)
    if whose == "server":
        assert wait_for(lambda: any("TLS passed through" in t for t in traces(site)))
        assert wait_for(lambda: any("tls=passthrough" in r for r in site.log_records()))


@pytest.mark.parametrize("domain, addresses", [
    ("example.test", [SERVER_2, SERVER_3, SERVER6_3]), ("nomx.test", [SERVER_1, SERVER6_1]),
    ("numericmx.test", [SERVER_3]), ("ghostmx.test", []), ("nowhere.test", []),
], ids=["exchangers", "no-exchangers", "numeric-exchanger", "exchanger-without-address", "no-such-domain"])
def test_every_address_of_a_domains_mail_servers(rig, domain, addresses):
    *found, status = tool(rig, "servers", domain)
    assert sorted(found) == sorted(addresses) and status == "status 0"


@pytest.mark.parametrize("server, site_servers, nameserver, reason", [
    (SERVER_3, None, DNS_SERVER, "it is an address of a mail server of example.test"),
    (SERVER_1, "# the site's other address\n198.18.1.0/24\n", DNS_SERVER,
     "it is a site server named in /etc/tarnwick/site_servers"),
    (SERVER_1, "198.18.1\n", DNS_SERVER, "the site's servers are not known"),
    (SERVER_1, None, SILENT_DNS, "the mail servers of example.test are not known"),
], ids=["second-exchanger", "site-servers-setting", "wrong-setting-line", "dns-silent"])
def test_no_tls_passes_through_to_the_sites_own_mail_servers(site, proxy_certificate, server, site_servers,
                                                             nameserver, reason):
    """A client that may relay reaching the site's server by an address other
    than the listed one meets the proxy's own STARTTLS: its mail for the relay
    domain is captured and scanned, never spliced past the virus check."""
    site.install_tls(*proxy_certificate, server="opportunistic", outbound="passthrough")
    if site_servers:
        subprocess.run(site.appliance_command(["sh", "-c", "cat > /etc/tarnwick/site_servers"]), input=site_servers,
                       text=True, check=True)
    site.use_nameserver(nameserver)
    try:
        site.third_server = site.start_server(SERVER_3, "--tls", site.certificate)
        stderr = start(site)
        assert ("site_servers line 1 holds" in stderr) == (site_servers == "198.18.1\n"), stderr
        client, seen = certificate_seen(site, LAN_CLIENT_2, server)
        assert seen == der_of(proxy_certificate[0])
        client.command("EHLO client.test")
        assert client.command("MAIL FROM:<alice@b.test>")[0].startswith("250")
        assert client.command("RCPT TO:<user@example.test>")[0].startswith("250")
        assert client.command("DATA") == [PROXY_354]
        client.send_raw(message(body=EICAR + "\r\n") + ".\r\n")
        assert client.reply() == [PROXY_250]
        client.command("QUIT")
        assert events_for(site) == ["Orvik Say(EMAIL): ADDITION_ITEM 0 user@example.test 2 3"]
        [notice] = site.domain_server.messages()
        assert EICAR not in notice["data"]
        assert site.third_server.messages() == []
        assert wait_for(lambda: any(t.startswith(f"TLS not passed through to {server}: {reason}") for t in traces(site)))
    finally:
        site.use_nameserver(DNS_SERVER)
        subprocess.run(site.appliance_command(["rm", "-f", "/etc/tarnwick/site_servers"]), check=True)


@pytest.mark.stall
def test_the_site_server_decision_keeps_to_its_time_whatever_the_resolver_waits(site, proxy_certificate):
    site.install_tls(*proxy_certificate, server="opportunistic", outbound="passthrough")
    site.use_nameserver(SILENT_DNS, "attempts:3 timeout:30")  # 90 s a query, left alone
    try:
        start(site)
        client = LineClient.connect(site, SERVER_1, source=LAN_CLIENT_2)
        client.sock.settimeout(120)
        client.reply()
        started = time.monotonic()
        assert "250-STARTTLS" in client.command("EHLO client.test")
        assert time.monotonic() - started < 30
        assert client.command("STARTTLS") == [READY]  # the proxy's own
        client.close()
    finally:
        site.use_nameserver(DNS_SERVER)


@pytest.mark.stall
def test_a_silent_spliced_connection_ends_within_the_line_limit(site, proxy_certificate):
    site.install_tls(*proxy_certificate, outbound="passthrough")
    start(site)
    client, _ = certificate_seen(site, LAN_CLIENT_2, SERVER_1)
    client.sock.settimeout(240)
    started = time.monotonic()
    assert client.closed()
    assert time.monotonic() - started < 200
    assert wait_for(lambda: live_sessions(site) == [], 10)


def test_captured_virus_over_tls_is_scanned(site):
    start(site)
    run = swaks(site, LAN_CLIENT, "user@example.test", "--tls", "--body", EICAR)
    assert run.returncode == 0, run.stdout + run.stderr
    assert events_for(site) == ["Orvik Say(EMAIL): ADDITION_ITEM 0 user@example.test 2 3"]
    [notice] = site.domain_server.messages()
    assert EICAR not in notice["data"]


def tls_client(rig, first_bytes):
    """A client that sends first_bytes (ending with STARTTLS and whatever it
    pipelines behind it), then starts TLS; returns the wrapped client."""
    client = LineClient.connect(rig, SERVER_1)
    client.reply()
    assert "250-STARTTLS" in client.command("EHLO client.test")
    client.send_raw(first_bytes)
    assert client.reply() == [READY]
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    client.sock = context.wrap_socket(client.sock)
    client.buffer = b""
    return client


def test_bytes_pipelined_behind_starttls_never_reach_the_server(site):
    start(site)
    client = tls_client(site, "STARTTLS\r\nMAIL FROM:<evil@x.test>\r\nRCPT TO:<victim@elsewhere.test>\r\n")
    # the greeting after TLS is the proxy's own, cut and without STARTTLS
    ehlo = client.command("EHLO client.test")
    assert ehlo[0] == "250-localhost" and not any("STARTTLS" in line for line in ehlo)
    assert client.command("MAIL FROM:<alice@b.test>") == ["250 OK"]
    assert client.command("QUIT")[0].startswith("221")
    assert wait_for(lambda: "QUIT" in commands_seen(site.server))
    seen = commands_seen(site.server)
    assert "evil@x.test" not in " ".join(seen) and "victim" not in " ".join(seen)
    # the server's session was not greeted twice: its EHLO is the client's first one
    assert [line for line in seen if line.startswith(("EHLO", "HELO"))] == ["EHLO client.test", "EHLO client.test"]
    assert seen.count("STARTTLS") == 1  # the proxy's own, on the server leg


def test_second_starttls_and_starttls_in_a_transaction_are_refused(site):
    start(site)
    client = tls_client(site, "STARTTLS\r\n")
    client.command("EHLO client.test")
    assert client.command("STARTTLS") == ["503 5.5.1 TLS is already active."]
    client.close()
    client = LineClient.connect(site, SERVER_1)
    client.reply()
    client.command("EHLO client.test")
    assert client.command("MAIL FROM:<alice@b.test>") == ["250 OK"]
    assert client.command("STARTTLS") == ["503 5.5.1 STARTTLS is not allowed inside a mail transaction."]
    assert client.command("RSET")[-1].startswith("250")
    assert client.command("STARTTLS") == [READY]


@pytest.mark.stall
def test_starttls_without_a_handshake_ends_in_time_and_frees_the_slot(site):
    start(site)
    client = LineClient.connect(site, SERVER_1)
    client.sock.settimeout(60)
    client.reply()
    client.command("EHLO client.test")
    started = time.monotonic()
    assert client.command("STARTTLS") == [READY]
    assert client.closed()  # nothing more: the proxy gave up on the handshake
    assert time.monotonic() - started < 45
    assert wait_for(lambda: live_sessions(site) == [], 10)
    assert traced(site, "TLS handshake with the client failed")


@pytest.mark.parametrize("source, recipient, client_tls", [
    (LAN_CLIENT, "user@example.test", False), (LAN_CLIENT, "user@example.test", True),
    (LAN_CLIENT_2, "x@foreign.test", True)], ids=["captured", "captured-tls-client", "passed-through-tls-client"])
def test_server_with_broken_tls_still_gets_the_mail_in_plain_text(site, source, recipient, client_tls):
    """A failed handshake with a server leaves nothing behind that the client's own
    TLS stream could take for its error."""
    start(site, "--broken-tls")
    run = swaks(site, source, recipient, "--body", "Hello despite TLS", *(["--tls"] if client_tls else []))
    assert run.returncode == 0, run.stdout + run.stderr
    server = site.domain_server if source == LAN_CLIENT else site.server
    [delivered] = server.messages()
    assert "Hello despite TLS" in delivered["data"]
    assert server.tls_connections() == {}
    assert traced(site, "TLS handshake with the server failed: going on without TLS")


@pytest.mark.parametrize("server_leg", [None, "opportunistic"], ids=["server-leg-off", "server-tls-broken"])
def test_a_password_given_under_tls_never_goes_on_in_plain_text(site, proxy_certificate, server_leg):
    site.install_tls(*proxy_certificate, server=server_leg)
    start(site, "--broken-tls", "--user", TEST_USER)
    client = tls_client(site, "STARTTLS\r\n")
    assert not any("AUTH" in line for line in client.command("EHLO client.test"))
    credential = base64.b64encode(b"\0tester\0secret").decode()
    assert client.command("AUTH PLAIN " + credential) == [
        "538 5.7.11 Encryption required for requested authentication mechanism"]
    assert client.command("QUIT")[0].startswith("221")
    assert wait_for(lambda: "QUIT" in commands_seen(site.server))
    assert credential not in site.server.received() and "AUTH" not in site.server.received()


def test_a_password_goes_on_when_both_legs_carry_tls(site):
    start(site, "--user", TEST_USER)
    client = tls_client(site, "STARTTLS\r\n")
    assert any(line.startswith("250-AUTH") for line in client.command("EHLO client.test"))
    credential = base64.b64encode(b"\0tester\0secret").decode()
    assert client.command("AUTH PLAIN " + credential)[0].startswith("235")
    client.close()


def test_plain_text_behind_the_servers_220_to_starttls_is_dropped(site):
    start(site, "--inject-behind-starttls", "250-AUTH INJECTED|250 INJECTED")
    client = LineClient.connect(site, SERVER_1)
    client.reply()
    ehlo = client.command("EHLO client.test")
    assert not any("INJECTED" in line for line in ehlo), ehlo
    # every later reply still answers its own command (the server's TLS is
    # finished before the server is next needed)
    assert client.command("MAIL FROM:<alice@b.test>") == ["250 OK"]
    assert site.server.tls_connections()
    assert client.command("NOOP")[0].startswith("250")


def test_a_key_readable_by_others_is_refused(site, proxy_certificate):
    site.install_tls(*proxy_certificate, key_mode=0o644)
    stderr = start(site)
    assert "TLS for clients is off" in stderr and "readable by group or others" in stderr
    assert wait_for(lambda: any("TLS for clients is off" in t for t in traces(site)))
    client = LineClient.connect(site, SERVER_1)
    client.reply()
    assert not any("STARTTLS" in line for line in client.command("EHLO client.test"))
    # STARTTLS is then relayed to the server as any other command, as without TLS
    assert client.command("STARTTLS")[0].startswith("220 Ready")


def test_a_key_that_does_not_match_is_refused(site, proxy_certificate, certificates):
    other_certificate, _ = make_certificate(certificates, "other.test")
    site.install_tls(other_certificate, proxy_certificate[1])
    assert "does not match the certificate" in start(site)
    client = LineClient.connect(site, SERVER_1)
    client.reply()
    assert not any("STARTTLS" in line for line in client.command("EHLO client.test"))


@pytest.mark.parametrize("server_options, server_result", [((), "ok"), (("--broken-tls",), "failed")],
                         ids=["server-tls", "broken-server-tls"])
def test_the_handshakes_are_counted_in_the_figures(site, server_options, server_result):
    subprocess.run(site.appliance_command(["sh", "-c", "echo %s:%d > /etc/tarnwick/metrics" % figures.ENDPOINT]),
                   check=True)
    try:
        start(site, *server_options)
        run = swaks(site, LAN_CLIENT, "user@example.test", "--tls")
        assert run.returncode == 0, run.stdout + run.stderr
        def handshakes():
            values, _ = figures.samples(site)
            return {(leg, result): int(value) for (name, labels), value in values.items()
                    if name == "tarnwick_tls_handshakes_total" and value
                    for leg, result in [re.findall(r'"([a-z]+)"', labels)]}
        assert wait_for(lambda: handshakes().get(("client", "ok")) == 1)
        seen = handshakes()
        assert set(seen) == {("client", "ok"), ("server", server_result)}, seen
    finally:
        subprocess.run(site.appliance_command(["rm", "-f", "/etc/tarnwick/metrics"]), check=True)


@pytest.mark.parametrize("groups, expected", [("P-384:P-521:P-256:X25519", "X25519"), ("P-384", "ECDH, secp384r1")],
                         ids=["costly-first", "only-costly"])
def test_a_client_preferring_a_costly_key_exchange_gets_a_fast_one_it_supports(site, groups, expected):
    start(site)
    run = site.run_in_lan(["openssl", "s_client", "-connect", f"{SERVER_1}:25", "-starttls", "smtp", "-brief",
                           "-groups", groups], input="QUIT\r\n", capture_output=True, text=True, timeout=30)
    temp_key = [line for line in run.stderr.splitlines() if "Temp Key" in line]
    assert temp_key and expected in temp_key[0], run.stderr


@pytest.mark.parametrize("source, auth, reply", [
    (LAN_CLIENT, True, "550 <x@foreign.test> Relay access denied"),
    (LAN_CLIENT_2, False, "250 OK"),
], ids=["auth-forgotten", "network-stays"])
def test_starttls_forgets_a_relay_permission_won_before_it(site, source, auth, reply):
    start(site, "--user", TEST_USER)
    client = LineClient.connect(site, SERVER_1, source=source)
    client.reply()
    assert "250-STARTTLS" in client.command("EHLO before.test")
    if auth:
        credential = base64.b64encode(b"\0tester\0secret").decode()
        assert client.command("AUTH PLAIN " + credential)[0].startswith("235")
    assert client.command("STARTTLS") == [READY]
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    client.sock = context.wrap_socket(client.sock)
    client.buffer = b""
    assert client.command("EHLO after.test")[-1].startswith("250")
    assert client.command("MAIL FROM:<alice@b.test>") == ["250 OK"]
    assert client.command("RCPT TO:<x@foreign.test>") == [reply]
    client.command("QUIT")
    assert wait_for(lambda: "QUIT" in commands_seen(site.server))
    forwarded = "RCPT TO:<x@foreign.test>" in commands_seen(site.server)
    assert forwarded == reply.startswith("250")
