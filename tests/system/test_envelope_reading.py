"""Every MAIL and RCPT line is read once, as a lenient server reads it: the
relay decision, the record and the forwarded line all rest on that reading,
and a line the proxy cannot read for certain never reaches a server."""
import subprocess

import pytest

from conftest import TEST_USER
from rig import LAN_CLIENT, LAN_CLIENT_2, SERVER_1, SERVER_2
from smtp_client import LineClient
from test_mail_safety import site, start_servers  # noqa: F401 (the fixture)
from test_relay_dialogue import PROXY_QUIT, commands_seen, greeted, wait_for

BAD_RECIPIENT = "501 5.1.3 Bad recipient address syntax"
BAD_SENDER = "501 5.1.7 Bad sender address syntax"
NEED_MAIL = "503 5.5.1 Error: need MAIL command"


def mail_open(site):
    client = greeted(site)
    client.command("EHLO client.test")
    assert client.command("MAIL FROM:<alice@b.test>") == ["250 OK"]
    return client


def rcpt_lines(site):
    return [line for server in (site.server, site.domain_server) for line in commands_seen(server)
            if line.upper().startswith("RCPT")]


@pytest.mark.parametrize("line, reply", [
    # valid RFC 5321: the domain is evil.com, whatever the quoted local part holds
    ('RCPT TO:<"x>@example.test "@evil.com>', "550 <\"x>@example.test \"@evil.com> Relay access denied"),
    # text glued behind the path
    ("RCPT TO:<victim%evil.com>@example.test", BAD_RECIPIENT),
    ("RCPT TO:<victim@evil.com>@example.test", BAD_RECIPIENT),
    # a lone colon is no path
    ("RCPT TO:: <user@example.test>", BAD_RECIPIENT),
    ("RCPT TO:<@example.test:victim@evil.com>", BAD_RECIPIENT),
    ("RCPT TO:<user@example.test.>", BAD_RECIPIENT),
    # a TAB separates the words as a blank does
    ("RCPT\tTO:<victim@elsewhere.test>", "550 <victim@elsewhere.test> Relay access denied"),
], ids=["quoted-bracket", "percent-glued", "at-glued", "lone-colon", "source-route", "trailing-dot", "tab"])
def test_a_recipient_outside_the_relay_domains_never_reaches_a_server(site, line, reply):
    client = mail_open(site)
    assert client.command(line) == [reply]
    assert client.command("NOOP")[0].startswith("250")
    assert rcpt_lines(site) == []
    assert commands_seen(site.domain_server) == []  # the session never moved
    client.close()


def test_a_tab_separated_relay_domain_recipient_moves_the_session(site):
    """The test server takes no TAB (it answers 500); the proxy read the line as a
    lenient server would: a relay-domain recipient, which moved the session."""
    client = mail_open(site)
    assert client.command("RCPT\tTO:\t<user@example.test>")[0].startswith("500")
    assert rcpt_lines(site) == ["RCPT\tTO:\t<user@example.test>"]
    assert "MAIL FROM:<alice@b.test>" in commands_seen(site.domain_server)
    client.close()


def test_an_unreadable_sender_is_refused_and_never_forwarded(site):
    client = greeted(site)
    client.command("EHLO client.test")
    assert client.command("MAIL FROM:<a@b.test>x") == [BAD_SENDER]
    assert client.command("MAIL FROM:<\"open@b.test>") == [BAD_SENDER]
    assert not [line for line in commands_seen(site.server) if line.upper().startswith("MAIL")]
    # a TAB after the word is a blank: the line is read and forwarded as written
    assert client.command("MAIL\tFROM:<alice@b.test>")[0].startswith("500")
    assert "MAIL\tFROM:<alice@b.test>" in commands_seen(site.server)
    client.close()


def test_a_quoted_local_part_reaches_the_domain_server_as_the_client_wrote_it(site):
    client = LineClient.connect(site, SERVER_1, source=LAN_CLIENT)
    client.reply()
    client.command("EHLO client.test")
    assert client.command("MAIL FROM:<alice@b.test>") == ["250 OK"]
    assert client.command('RCPT TO:<"user>x"@example.test> NOTIFY=NEVER') == ["250 OK"]
    # the server did not announce DSN: its parameter is gone, the path stays whole
    assert rcpt_lines(site) == ['RCPT TO:<"user>x"@example.test>']
    client.close()


def transaction_lines(server):
    return [line for line in commands_seen(server) if line.upper().startswith(("MAIL", "RCPT", "DATA"))]


@pytest.mark.parametrize("mail, reply, server_options", [
    (None, None, ()),
    ("MAIL FROM:<a(comment)@inet.test>", BAD_SENDER, ()),
    ("MAIL FROM:<big@inet.test>", "552 5.3.4 Message size exceeds fixed limit",
     ("--refuse-sender", "big@inet.test=552 5.3.4 Message size exceeds fixed limit")),
    ("MAIL FROM:<odd@inet.test>", "500 5.5.2 Syntax error", ("--refuse-sender", "odd@inet.test=500 5.5.2 Syntax error")),
], ids=["no-mail", "proxy-501", "server-552", "server-500"])
def test_a_recipient_without_an_accepted_mail_opens_no_transaction(site, mail, reply, server_options):
    if server_options:
        start_servers(site, *server_options)
    client = greeted(site)
    client.command("EHLO client.test")
    if mail:
        assert client.command(mail) == [reply]
    assert client.command("RCPT TO:<sales@example.test>") == [NEED_MAIL]
    assert client.command("DATA") == [NEED_MAIL]
    assert client.command("NOOP")[0].startswith("250")
    assert client.command("QUIT") == [PROXY_QUIT]
    assert wait_for(lambda: "QUIT" in commands_seen(site.server))
    assert commands_seen(site.domain_server) == []  # the session never moved
    assert not [line for line in transaction_lines(site.server) if not line.startswith("MAIL")]


def test_a_pipelining_client_stays_in_step_after_a_refused_mail(site):
    start_servers(site, "--extensions")
    run = site.run_in_lan(["swaks", "--server", SERVER_1, "--from", "a(comment)@inet.test", "--to",
                           "sales@example.test", "--helo", "client.test", "--local-interface", LAN_CLIENT,
                           "--pipeline", "--timeout", "30"], capture_output=True, text=True)
    assert BAD_SENDER in run.stdout and NEED_MAIL in run.stdout, run.stdout + run.stderr
    assert PROXY_QUIT in run.stdout, run.stdout + run.stderr  # its QUIT was read as a command
    assert commands_seen(site.domain_server) == []
    assert transaction_lines(site.server) == []


def test_the_move_replays_only_the_sender_the_first_server_accepted(site):
    client = greeted(site)
    client.command("EHLO client.test")
    assert client.command("MAIL FROM:<alice@b.test>") == ["250 OK"]
    assert client.command("MAIL FROM:<eve@b.test>")[0].startswith("503")  # nested: the first one stands
    assert client.command("RCPT TO:<user@example.test>") == ["250 OK"]
    client.command("QUIT")
    assert wait_for(lambda: "QUIT" in commands_seen(site.domain_server))
    assert transaction_lines(site.domain_server) == ["MAIL FROM:<alice@b.test>", "RCPT TO:<user@example.test>"]


def test_a_sender_the_domain_server_refuses_is_the_recipients_refusal(site):
    site.domain_server.stop()
    refusal = "550 5.7.1 <alice@b.test> sender refused here"
    site.domain_server = site.start_server(SERVER_2, "--user", TEST_USER, "--refuse-sender", f"alice@b.test={refusal}")
    client = greeted(site)
    client.command("EHLO client.test")
    assert client.command("MAIL FROM:<alice@b.test>") == ["250 OK"]
    assert client.command("RCPT TO:<user@example.test>") == [refusal]
    assert client.command("DATA") == [NEED_MAIL]
    assert transaction_lines(site.domain_server) == ["MAIL FROM:<alice@b.test>"]
    # the session goes on at the domain's server
    assert client.command("RSET")[0].startswith("250")
    assert client.command("MAIL FROM:<bob@b.test>") == ["250 OK"]
    assert client.command("RCPT TO:<user@example.test>") == ["250 OK"]
    client.command("QUIT")
    assert wait_for(lambda: "QUIT" in commands_seen(site.domain_server))
    assert transaction_lines(site.domain_server) == [
        "MAIL FROM:<alice@b.test>", "MAIL FROM:<bob@b.test>", "RCPT TO:<user@example.test>"]
    assert [line for line in commands_seen(site.server) if line.startswith("RCPT")] == []


ROUTED = ["v%foreign.test@example.test", "evil.example!a@example.test", '"v%foreign.test"@example.test']


@pytest.mark.parametrize("recipient", ROUTED, ids=["percent", "bang", "quoted-percent"])
@pytest.mark.parametrize("source, setting, accepted", [
    (LAN_CLIENT, None, False), (LAN_CLIENT, "allow", True), (LAN_CLIENT, "refuse", False), (LAN_CLIENT_2, None, True),
], ids=["may-not-relay", "allowed", "refused-by-word", "may-relay"])
def test_a_routed_protected_recipient_is_relaying(site, recipient, source, setting, accepted):
    script = "rm -f /etc/tarnwick/routed_recipients" if setting is None else \
        f"mkdir -p /etc/tarnwick && echo {setting} > /etc/tarnwick/routed_recipients"
    subprocess.run(site.appliance_command(["sh", "-c", script]), check=True)
    try:
        site.stop_daemon()
        site.start_daemon(channels=(1, 2, 3))
        client = LineClient.connect(site, SERVER_1, source=source)
        client.reply()
        client.command("EHLO client.test")
        assert client.command("MAIL FROM:<alice@b.test>") == ["250 OK"]
        reply = client.command(f"RCPT TO:<{recipient}>")
        assert reply == (["250 OK"] if accepted else [f"550 5.7.1 <{recipient}> Relay access denied"])
        assert client.command("NOOP")[0].startswith("250")
        client.close()
        rcpts = [line for line in commands_seen(site.server) + commands_seen(site.domain_server)
                 if line.startswith("RCPT")]
        assert rcpts == ([f"RCPT TO:<{recipient}>"] if accepted else [])
    finally:
        subprocess.run(site.appliance_command(["rm", "-f", "/etc/tarnwick/routed_recipients"]), check=True)


@pytest.mark.parametrize("sender", ['"a>b"@inet.test', '"a<b"@inet.test', '"<>"@inet.test'])
def test_a_sender_the_proxy_cannot_give_again_is_refused_at_mail(site, sender):
    client = greeted(site)
    client.command("EHLO client.test")
    assert client.command(f"MAIL FROM:<{sender}>") == [BAD_SENDER]
    assert client.command("RCPT TO:<user@example.test>") == [NEED_MAIL]
    assert client.command("MAIL FROM:<alice@b.test>") == ["250 OK"]
    assert client.command("RCPT TO:<user@example.test>") == ["250 OK"]
    client.command("QUIT")
    assert wait_for(lambda: "QUIT" in commands_seen(site.domain_server))
    assert transaction_lines(site.server) == ["MAIL FROM:<alice@b.test>"]


@pytest.mark.parametrize("literal", ['["]', "[>]", "[a@b]", "[tag:<x]", "[198.18.2]", "[IPv6:fd00::1::2]"])
def test_an_address_literal_that_is_no_address_is_refused(site, literal):
    client = greeted(site)
    client.command("EHLO client.test")
    assert client.command(f"MAIL FROM:<n@{literal}>") == [BAD_SENDER]
    assert client.command("MAIL FROM:<alice@b.test>") == ["250 OK"]
    assert client.command(f"RCPT TO:<n@{literal}>") == [BAD_RECIPIENT]
    assert client.command("RCPT TO:<n@[IPv6:fd00::1]>") == ["550 <n@[IPv6:fd00::1]> Relay access denied"]
    client.close()
    assert transaction_lines(site.server) == ["MAIL FROM:<alice@b.test>"]
