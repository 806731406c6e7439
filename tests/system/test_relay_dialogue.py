"""The transparent relay as a client sees it, against a real SMTP server."""
import base64
import time

import pytest

from rig import APPLIANCE_LAN, LAN_CLIENT, SERVER_1, SERVER_2, SERVER_3
from smtp_client import LineClient

PROXY_QUIT = "221 SMTP Proxy connection sucessfully closed."


def greeted(rig, server=SERVER_1):
    client = LineClient.connect(rig, server)
    greeting = client.reply()
    assert greeting and greeting[-1].startswith("220"), greeting
    return client


def wait_for(condition, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


def commands_seen(server):
    """Command lines the server received, over all connections."""
    return [line for line in server.received().split("\r\n") if line]


@pytest.mark.parametrize("greeting, expected", [
    ("220 mx.test ESMTP Exim 4.96", "220 mx.test ESMTP Tarnwick"),
    ("220 mx.test esmtp ready", "220 mx.test ESMTP Tarnwick"),
    ("220 mx.test SMTP service ready", "220 mx.test SMTP service ready"),
    ("554 mx.test ESMTP no service for you", "220 mx.test ESMTP Tarnwick"),
    ("554 mx.test no service", "554 mx.test no service"),
    ("220-mx.test welcome|220-second line|220 last.test ESMTP", "220 last.test ESMTP Tarnwick"),
    ("220-mx.test ESMTP welcome|220 the end", "220 the end"),
])
def test_greeting_is_rewritten_when_the_server_speaks_esmtp(rig, certificate, greeting, expected):
    rig.stop_daemon()
    rig.stop_servers()
    rig.clear_policy()
    rig.start_server(SERVER_1, "--greeting", greeting)
    rig.start_daemon()
    client = LineClient.connect(rig, SERVER_1)
    assert client.reply() == [expected]
    client.close()


def test_ehlo_reply_is_cut_to_the_kept_extensions(appliance):
    client = greeted(appliance)
    assert client.command("EHLO client.test") == [
        "250-localhost", "250-SIZE 52428800", "250-8BITMIME", "250-AUTH LOGIN PLAIN", "250-PIPELINING", "250 OK"]
    server_lines = [e["out"] for e in appliance.server.events() if "out" in e]
    advertised = "".join(server_lines)
    for dropped in ("STARTTLS", "DSN", "CHUNKING", "HELP"):
        assert dropped in advertised  # the real server offered it; the client never saw it
    client.close()


def test_ehlo_reply_ending_in_a_kept_line_gets_no_added_ok(rig):
    rig.stop_daemon()
    rig.stop_servers()
    rig.clear_policy()
    rig.start_server(SERVER_1, "--final-8bitmime")
    rig.start_daemon()
    client = greeted(rig)
    assert client.command("EHLO client.test") == [
        "250-localhost", "250-SIZE 52428800", "250-AUTH LOGIN PLAIN", "250 8BITMIME"]
    client.close()


@pytest.mark.parametrize("line", ["", "   ", "\t"])
def test_empty_command_gets_500_and_never_reaches_the_server(appliance, line):
    client = greeted(appliance)
    assert client.command(line) == ["500 Syntax error - No command entered."]
    assert client.command("NOOP") == ["250 OK"]
    assert commands_seen(appliance.server) == ["NOOP"]
    client.close()


def test_line_break_inside_a_command_is_refused_not_forwarded(appliance):
    client = greeted(appliance)
    client.send_raw("NOOP\rRSET\r\n")
    assert client.reply() == ["500 Syntax error - Line break inside command."]
    assert client.command("NOOP") == ["250 OK"]
    assert commands_seen(appliance.server) == ["NOOP"]
    client.close()


def test_foreign_recipient_without_relay_permission_is_refused_by_the_proxy(appliance):
    client = greeted(appliance)
    client.command("EHLO client.test")
    assert client.command("MAIL FROM:<a@b.test>") == ["250 OK"]
    assert client.command("RCPT TO:<x@foreign.test>") == ["550 <x@foreign.test> Relay access denied"]
    assert client.command("QUIT") == [PROXY_QUIT]
    assert wait_for(lambda: "QUIT" in commands_seen(appliance.server))
    assert not any(line.upper().startswith("RCPT") for line in commands_seen(appliance.server))


def test_client_in_relay_network_relays_and_quit_gets_the_proxy_text(appliance):
    appliance.write_policy("smtp_relay_ip", "198.19.0.0 255.255.255.0\n")
    client = greeted(appliance)
    client.command("EHLO client.test")
    client.command("MAIL FROM:<a@b.test>")
    assert client.command("RCPT TO:<x@foreign.test>") == ["250 OK"]
    assert client.command("quit") == [PROXY_QUIT]
    assert wait_for(lambda: "quit" in commands_seen(appliance.server))
    assert "RCPT TO:<x@foreign.test>" in commands_seen(appliance.server)


def test_first_relay_domain_recipient_moves_the_session_to_the_domain_server(appliance):
    appliance.write_policy("smtp_relay_domain", "example.test 198.18.2.25\nother.test 198.18.3.25\n")
    domain_server = appliance.start_server(SERVER_2)
    third_server = appliance.start_server(SERVER_3)
    client = greeted(appliance)
    client.command("EHLO client.test")
    client.command("MAIL FROM:<a@b.test>")
    assert client.command("RCPT TO:<user@EXAMPLE.test>") == ["250 OK"]
    # a recipient of another relay domain stays on the server chosen first
    assert client.command("RCPT TO:<user@other.test>") == ["250 OK"]
    client.command("RSET")
    client.command("MAIL FROM:<c@d.test>")
    assert client.command("RCPT TO:<second@example.test>") == ["250 OK"]
    client.command("QUIT")
    assert wait_for(lambda: "QUIT" in commands_seen(domain_server))
    # the real server got the greeting, the sender and then QUIT, no recipient
    assert commands_seen(appliance.server) == ["EHLO client.test", "MAIL FROM:<a@b.test>", "QUIT"]
    # the client greeted with EHLO, so does the replay (its parameters would need it)
    assert commands_seen(domain_server) == [
        "EHLO client.test", "MAIL FROM:<a@b.test>", "RCPT TO:<user@EXAMPLE.test>", "RCPT TO:<user@other.test>",
        "RSET", "MAIL FROM:<c@d.test>", "RCPT TO:<second@example.test>", "QUIT"]
    assert third_server.received() == ""


def test_relay_domain_recipient_after_accepted_foreign_recipient_does_not_move(appliance):
    appliance.write_policy("smtp_relay_domain", "example.test 198.18.2.25\n")
    appliance.write_policy("smtp_relay_ip", "198.19.0.10 255.255.255.255\n")
    domain_server = appliance.start_server(SERVER_2)
    client = greeted(appliance)
    client.command("HELO client.test")
    client.command("MAIL FROM:<a@b.test>")
    assert client.command("RCPT TO:<x@foreign.test>") == ["250 OK"]
    assert client.command("RCPT TO:<user@example.test>") == ["250 OK"]
    client.command("QUIT")
    assert wait_for(lambda: "QUIT" in commands_seen(appliance.server))
    assert "RCPT TO:<user@example.test>" in commands_seen(appliance.server)
    assert domain_server.received() == ""


def auth_plain(user, password):
    return base64.b64encode(f"\0{user}\0{password}".encode()).decode()


def test_auth_success_and_failure_change_relay_permission(appliance):
    appliance.write_policy("smtp_relay_ip", "198.19.0.0 255.255.255.0\n")
    appliance.write_policy("smtp_relay_domain", "example.test 198.18.2.25\n")
    domain_server = appliance.start_server(SERVER_2)
    client = greeted(appliance)
    client.command("EHLO client.test")
    # a failed AUTH withdraws relaying even from a client of the relay network
    assert client.command("AUTH PLAIN " + auth_plain("tester", "wrong"))[0].startswith("535")
    client.command("MAIL FROM:<a@b.test>")
    assert client.command("RCPT TO:<x@foreign.test>") == ["550 <x@foreign.test> Relay access denied"]
    # AUTH LOGIN with its challenges passes through; success grants relaying
    assert client.command("AUTH LOGIN")[0].startswith("334")
    assert client.command(base64.b64encode(b"tester").decode())[0].startswith("334")
    assert client.command(base64.b64encode(b"secret").decode())[0].startswith("235")
    assert client.command("RCPT TO:<x@foreign.test>") == ["250 OK"]
    # the AUTH success counted: a relay-domain recipient no longer moves the session
    assert client.command("RCPT TO:<user@example.test>") == ["250 OK"]
    client.command("QUIT")
    assert domain_server.received() == ""


def test_six_refused_recipients_in_a_row_end_the_session(rig, certificate):
    rig.stop_daemon()
    rig.stop_servers()
    rig.clear_policy()
    refusals = [f"--refuse=bad{n}@foreign.test=550" for n in range(6)]
    server = rig.start_server(SERVER_1, *refusals)
    rig.write_policy("smtp_relay_ip", "198.19.0.0 255.255.255.0\n")
    rig.start_daemon()
    client = greeted(rig)
    client.command("HELO client.test")
    client.command("MAIL FROM:<a@b.test>")
    assert client.command("RCPT TO:<bad0@foreign.test>")[0].startswith("550")
    assert client.command("RCPT TO:<ok@foreign.test>") == ["250 OK"]  # resets the count
    started = time.monotonic()
    for n in range(1, 6):
        assert client.command(f"RCPT TO:<bad{n}@foreign.test>")[0].startswith("550")
    client.send("RCPT TO:<bad0@foreign.test>")
    assert client.reply()[0].startswith("550")  # the sixth refusal is relayed, then the end
    paused = time.monotonic() - started
    assert client.closed()
    assert paused >= 4.5  # five refusals, each followed by a one-second pause
    assert len([line for line in commands_seen(server) if line.startswith("RCPT")]) == 8


def test_same_recipient_twice_is_forwarded_twice(appliance):
    appliance.write_policy("smtp_relay_ip", "198.19.0.0 255.255.255.0\n")
    client = greeted(appliance)
    client.command("EHLO client.test")
    client.command("MAIL FROM:<a@b.test>")
    client.command("RCPT TO:<x@foreign.test>")
    client.command("RCPT TO:<x@foreign.test>")
    client.command("QUIT")
    assert wait_for(lambda: "QUIT" in commands_seen(appliance.server))
    assert commands_seen(appliance.server).count("RCPT TO:<x@foreign.test>") == 2


def test_loop_destinations_are_refused(appliance):
    for destination in ("127.0.0.1", APPLIANCE_LAN):
        client = LineClient.connect(appliance, destination, source="0.0.0.0", namespace=appliance.appliance)
        assert client.reply() == ["421 Oops, that would loop!"]
        assert client.closed()


def test_lan_client_connecting_to_the_appliance_gets_the_inner_loop_refusal(appliance):
    client = LineClient.connect(appliance, APPLIANCE_LAN)
    assert client.reply() == ["421 Oops, that would loop!"]
    # the outer session relayed that as its greeting; its server is gone
    assert client.command("NOOP") == []


def test_unreachable_real_server_gets_421_after_six_attempts(appliance):
    appliance.stop_servers()
    started = time.monotonic()
    client = LineClient.connect(appliance, SERVER_1)
    assert client.reply() == ["421 Service temporarily unavailable."]
    assert time.monotonic() - started >= 4.5  # six attempts, five pauses
    assert client.closed()
