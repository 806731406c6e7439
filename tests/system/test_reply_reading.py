"""Every reply is read whole and relayed in step, parameters reach only the
servers that announced them, and a captured mail that went nowhere is never
acknowledged: the unmodified daemon against real servers."""
import time

import pytest

from rig import LAN_CLIENT, LAN_CLIENT_2, SERVER_1, SERVER_2
from sites import relay_domain_site, rig_with
from smtp_client import LineClient
from test_captured_mail import EICAR, PROXY_250, PROXY_354, events_for, message, traced, traces
from test_relay_dialogue import commands_seen, wait_for

FORWARD_FAILED = "451 Mail not forwarded (forward target unavailable) - please try again later."
TWO_LINES = ["--two-line", "RCPT", "--two-line", "DATA", "--two-line", "RSET", "--two-line", "NOOP",
             "--two-line", "MAIL"]


@pytest.fixture(scope="module")
def rig():
    yield from rig_with(clamd=True, dns=("--mx-host=nowhere.test,mx.nowhere.test,10",
                                         "--host-record=mx.nowhere.test,198.18.0.2"))


@pytest.fixture
def site(rig):
    """LAN_CLIENT_2 may relay; the servers start with each test's options."""
    with relay_domain_site(rig, [("smtp_relay_ip", f"{LAN_CLIENT_2} 255.255.255.255\n")], servers=False) as site:
        yield site


def start(rig, *domain_server_options, original=()):
    rig.server = rig.start_server(SERVER_1, *original)
    rig.domain_server = rig.start_server(SERVER_2, *domain_server_options)
    rig.start_daemon(channels=(1, 2, 3))


def connect(rig, source=LAN_CLIENT):
    client = LineClient.connect(rig, SERVER_1, source=source)
    assert client.reply()[-1].startswith("220")
    return client


def content(client, data):
    client.send_raw(data + ".\r\n")
    return client.reply()


def captured_mail(client, data):
    """One mail to the relay domain; the client's final reply."""
    client.command("EHLO client.test")
    client.command("MAIL FROM:<alice@b.test>")
    client.command("RCPT TO:<user@example.test>")
    assert client.command("DATA") == [PROXY_354]
    return content(client, data)


def test_two_line_replies_are_relayed_whole_and_in_step(site):
    start(site, *TWO_LINES, original=TWO_LINES)
    # passed through: every reply of the real server reaches the client whole
    client = connect(site, LAN_CLIENT_2)
    client.command("EHLO client.test")
    assert client.command("MAIL FROM:<alice@b.test>") == ["250-MAIL reply follows", "250 OK"]
    assert client.command("RCPT TO:<x@foreign.test>") == ["250-RCPT reply follows", "250 OK"]
    assert client.command("DATA")[-1].startswith("354 ")
    assert content(client, message()) == ["250-DATA reply follows", "250 2.0.0 Message queued"]
    assert client.command("RSET") == ["250-RSET reply follows", "250 OK"]
    assert client.command("NOOP") == ["250-NOOP reply follows", "250 OK"]
    client.command("QUIT")
    # captured: the recipient's reply is relayed whole, and the proxy's own RSET
    # after the mail leaves the next reply in step
    client = connect(site)
    client.command("EHLO client.test")
    client.command("MAIL FROM:<alice@b.test>")
    assert client.command("RCPT TO:<user@example.test>") == ["250-RCPT reply follows", "250 OK"]
    assert client.command("DATA") == [PROXY_354]
    assert content(client, message()) == [PROXY_250]
    assert client.command("NOOP") == ["250-NOOP reply follows", "250 OK"]
    assert client.command("MAIL FROM:<carol@b.test>") == ["250-MAIL reply follows", "250 OK"]
    assert client.command("RCPT TO:<other@example.test>") == ["250-RCPT reply follows", "250 OK"]
    assert client.command("DATA") == [PROXY_354]
    assert content(client, message()) == [PROXY_250]
    client.command("QUIT")
    assert [m["rcpt_tos"] for m in site.domain_server.messages()] == [["user@example.test"], ["other@example.test"]]


def test_two_line_refusal_of_a_recipient_is_one_refusal(site):
    start(site, "--refuse", "gone@example.test=550", *TWO_LINES)
    client = connect(site)
    client.command("EHLO client.test")
    client.command("MAIL FROM:<alice@b.test>")
    assert client.command("RCPT TO:<gone@example.test>") == [
        "550-RCPT reply follows", "550 <gone@example.test> refused by test server"]
    assert client.command("RCPT TO:<user@example.test>") == ["250-RCPT reply follows", "250 OK"]
    assert client.command("DATA") == [PROXY_354]
    assert content(client, message()) == [PROXY_250]
    [delivered] = site.domain_server.messages()
    assert delivered["rcpt_tos"] == ["user@example.test"]


@pytest.mark.slow
def test_keep_alive_noop_with_a_two_line_reply_leaves_the_replies_in_step(site):
    start(site, *TWO_LINES)
    client = connect(site)
    client.sock.settimeout(60)
    client.command("EHLO client.test")
    client.command("MAIL FROM:<alice@b.test>")
    client.command("RCPT TO:<user@example.test>")
    assert client.command("DATA") == [PROXY_354]
    client.send_raw("Subject: slow\r\n\r\nfirst line\r\n")
    time.sleep(31)  # the waiting server gets a NOOP with the next line
    client.send_raw("second line\r\n")
    assert content(client, "") == [PROXY_250]
    assert client.command("NOOP") == ["250-NOOP reply follows", "250 OK"]
    assert "NOOP" in commands_seen(site.domain_server)[:-1]


KEPT = 3996  # of a longer reply line, the characters a client gets


def long_lines(length, *verbs):
    """Server options: each verb's reply opens with a continuation line of length characters."""
    return [option for verb in verbs for option in ("--long-line", f"{verb}={length}")]


def long(code, length):
    """What the client gets of such a line."""
    return f"{code}-" + "x" * (min(length, KEPT) - 4)


@pytest.mark.parametrize("length", [KEPT, 5000, 9000])
def test_a_reply_line_longer_than_the_buffer_leaves_every_reply_in_step(site, length):
    verbs = ("GREETING", "MAIL", "RCPT", "DATA", "NOOP", "RSET")
    start(site, *long_lines(length, *verbs), original=long_lines(length, *verbs))
    # passed through: each command gets its own reply, the long line's first part and the final line
    client = LineClient.connect(site, SERVER_1, source=LAN_CLIENT_2)
    assert client.reply() == ["220 mx.test ESMTP Tarnwick"]
    client.command("EHLO client.test")
    assert client.command("MAIL FROM:<alice@b.test>") == [long("250", length), "250 OK"]
    assert client.command("RCPT TO:<x@foreign.test>") == [long("250", length), "250 OK"]
    assert client.command("DATA") == [long("354", length), "354 End data with <CR><LF>.<CR><LF>"]
    assert content(client, message()) == [long("250", length), "250 2.0.0 Message queued"]
    assert client.command("NOOP") == [long("250", length), "250 OK"]
    client.command("QUIT")
    # captured: the proxy reads the domain's server's replies for itself in step,
    # and the client's replies after the mail are its own
    client = connect(site)
    client.command("EHLO client.test")
    assert client.command("MAIL FROM:<alice@b.test>") == [long("250", length), "250 OK"]
    assert client.command("RCPT TO:<user@example.test>") == [long("250", length), "250 OK"]
    assert client.command("DATA") == [PROXY_354]
    assert content(client, message()) == [PROXY_250]
    assert client.command("NOOP") == [long("250", length), "250 OK"]
    client.command("QUIT")
    [delivered] = site.domain_server.messages()
    assert delivered["rcpt_tos"] == ["user@example.test"]


@pytest.mark.parametrize("ehlo", [True, False], ids=["server-takes-ehlo", "server-refuses-ehlo"])
def test_parameters_after_a_move_reach_only_a_server_that_announced_them(site, ehlo):
    start(site, *(() if ehlo else ("--no-ehlo",)))
    client = connect(site)
    assert client.command("EHLO client.test")[-1].startswith("250 ")
    # the first mail moves the session to the domain's server
    assert client.command("MAIL FROM:<alice@b.test> SIZE=600") == ["250 OK"]
    assert client.command("RCPT TO:<user@example.test>") == ["250 OK"]
    assert client.command("DATA") == [PROXY_354]
    assert content(client, message()) == [PROXY_250]
    # the next mail of the batch carries parameters, as a sending server writes them
    assert client.command("MAIL FROM:<carol@b.test> SIZE=700 BODY=8BITMIME") == ["250 OK"]
    assert client.command("RCPT TO:<other@example.test>") == ["250 OK"]
    assert client.command("DATA") == [PROXY_354]
    assert content(client, message()) == [PROXY_250]
    client.command("QUIT")
    seen = commands_seen(site.domain_server)
    # greeted as the client greeted; with HELO where EHLO is refused
    assert seen[:2] == (["EHLO client.test", "MAIL FROM:<alice@b.test>"] if ehlo else
                        ["EHLO client.test", "HELO client.test"])
    expected_mail = "MAIL FROM:<carol@b.test> SIZE=700 BODY=8BITMIME" if ehlo else "MAIL FROM:<carol@b.test>"
    assert expected_mail in seen
    assert [m["mail_from"] for m in site.domain_server.messages()] == ["alice@b.test", "carol@b.test"]
    removed = lambda: [t for t in traces(site) if t.startswith("parameter ")]  # noqa: E731
    assert ehlo or wait_for(lambda: len(removed()) == 2)
    assert removed() == ([] if ehlo else ["parameter SIZE=700 removed: not announced by the server",
                                         "parameter BODY=8BITMIME removed: not announced by the server"])


@pytest.mark.parametrize("refusal", [
    ["554 5.7.1 Message refused by policy"],
    ["451 4.3.0 Try again later"],
    ["550-5.7.1 Refused:", "550 5.7.1 see the policy"],
], ids=["permanent", "temporary", "two-lines"])
def test_a_captured_mail_refused_by_the_domain_server_gets_its_reply(site, refusal):
    start(site, "--refuse-data", "\r\n".join(refusal))
    client = connect(site)
    assert captured_mail(client, message()) == refusal
    assert client.command("NOOP") == ["250 OK"]  # the dialogue goes on
    assert traced(site, "send server fails")
    time.sleep(0.3)
    assert site.events.lines == []  # a mail not taken is not reported
    assert site.spool_files() == []


def virus_forward_only(rig, forward_to):
    rig.write_policy("antivirus", f"1 1 x 0 1 0 0 0\n---virus---\n{forward_to}\n")


def test_a_virus_forward_that_fails_is_refused_for_a_later_try(site):
    virus_forward_only(site, "admin@nowhere.test")  # its only exchanger refuses connections
    start(site)
    client = connect(site)
    assert captured_mail(client, message(body=EICAR + "\r\n")) == [FORWARD_FAILED]
    assert client.command("NOOP") == ["250 OK"]
    assert site.domain_server.messages() == []
    time.sleep(0.3)
    assert site.events.lines == []
    assert site.spool_files() == []


def test_a_virus_forward_that_works_is_answered_as_before(site):
    virus_forward_only(site, "admin@example.test")  # a relay domain: its listed server
    start(site)
    assert captured_mail(connect(site), message(body=EICAR + "\r\n")) == [PROXY_250]
    [forwarded] = site.domain_server.messages()
    assert forwarded["rcpt_tos"] == ["admin@example.test"]
    assert events_for(site) == ["Orvik Say(EMAIL): ADDITION_ITEM 0 user@example.test 2 3"]
