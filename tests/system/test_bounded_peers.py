"""No peer holds a session, its place or its memory without bound: a client
that never reads, a server address that drops packets, a reply that never
ends, a server that never answers QUIT."""
import socket
import time

import pytest

from rig import LAN_CLIENT, LAN_CLIENT_2, SERVER_1
from sites import rig_with
from smtp_client import LineClient
from test_captured_mail import traced
from test_mail_safety import live_sessions
from test_relay_dialogue import greeted, wait_for

LINE_SECONDS = 180
UNAVAILABLE = "421 Service temporarily unavailable."
DROPPING = "198.18.9.1"


@pytest.fixture(scope="module")
def rig():
    for r in rig_with():
        r.blackhole([DROPPING])
        yield r


@pytest.fixture
def appliance(rig):
    rig.stop_daemon()
    rig.stop_servers()
    rig.clear_policy()
    yield rig
    rig.stop_daemon()
    rig.stop_servers()
    assert rig.sanitizer_reports() == []


def start(rig, *server_options):
    rig.server = rig.start_server(SERVER_1, *server_options)
    rig.start_daemon(channels=(1, 2))


@pytest.mark.parametrize("verb, line", [("EHLO", "EHLO client.test"), ("MAIL", "MAIL FROM:<a@b.test>")])
def test_a_reply_that_never_ends_ends_the_link(appliance, verb, line):
    start(appliance, "--endless-reply", verb)
    client = greeted(appliance)
    if verb == "MAIL":
        client.command("EHLO client.test")
    client.send_raw(line + "\r\nNOOP\r\n")
    lines = 0
    while client.read_line() is not None:  # the relayed part of the reply, then the end
        lines += 1
    assert lines <= 1000
    assert wait_for(lambda: live_sessions(appliance) == [], 10)
    assert traced(appliance, "reply of more than 1000 lines or 65536 bytes: the link is dropped")


def test_sessions_of_a_server_that_never_answers_quit_never_lock_others_out(appliance):
    """Each client has its 221 at once; the sessions then finish with their server
    within seconds, and never take a place that a serving client needs."""
    start(appliance, "--hold-quit", "1000")
    for _ in range(300):
        client = greeted(appliance)
        assert client.command("QUIT")[0].startswith("221")
        client.close()
    newcomer = LineClient.connect(appliance, SERVER_1, source=LAN_CLIENT_2)
    assert newcomer.reply()[0].startswith("220")
    newcomer.close()
    assert wait_for(lambda: live_sessions(appliance) == [], 15)


@pytest.mark.stall
def test_a_server_address_that_drops_packets_costs_at_most_the_greeting_wait(appliance):
    start(appliance)
    client = LineClient.connect(appliance, DROPPING)
    client.sock.settimeout(LINE_SECONDS + 30)
    started = time.monotonic()
    assert client.reply() == [UNAVAILABLE]
    assert time.monotonic() - started < LINE_SECONDS
    assert wait_for(lambda: live_sessions(appliance) == [], 10)


@pytest.mark.stall
def test_a_client_that_never_reads_its_replies_is_ended_in_time(appliance):
    start(appliance)
    with appliance.lan():
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.bind((LAN_CLIENT, 0))
    sock.connect((SERVER_1, 25))
    sock.setblocking(False)
    batch = b"NOOP\r\n" * 1000
    stalled_since = None
    while stalled_since is None or time.monotonic() - stalled_since < 2:
        try:
            sock.send(batch)
            stalled_since = None
        except BlockingIOError:
            stalled_since = stalled_since or time.monotonic()
            time.sleep(0.05)
    started = time.monotonic()
    assert wait_for(lambda: live_sessions(appliance) == [], LINE_SECONDS + 30)
    assert time.monotonic() - started > LINE_SECONDS / 2  # it was the write's bound that ended it
    assert traced(appliance, "write to a peer that reads nothing: time out")
    sock.close()
