"""Every MAIL and RCPT line is read once, as a lenient server reads it: the
relay decision, the record and the forwarded line all rest on that reading,
and a line the proxy cannot read for certain never reaches a server."""
import pytest

from rig import LAN_CLIENT, SERVER_1
from smtp_client import LineClient
from test_mail_safety import site  # noqa: F401 (the fixture)
from test_relay_dialogue import commands_seen, greeted

BAD_RECIPIENT = "501 5.1.3 Bad recipient address syntax"
BAD_SENDER = "501 5.1.7 Bad sender address syntax"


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
    ('RCPT TO:<"x>@example.test "@evil.com>', "550 <\"x>@example.test\"@evil.com> Relay access denied"),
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
