"""A session process waits ready for the next connection, and the server's
reply to the RSET after a mail is read only when the server is next needed."""
import os
import signal

from rig import SERVER_1, children_of
from smtp_client import LineClient
from test_relay_dialogue import PROXY_QUIT, greeted, wait_for

SPARE_NAME = "tarnwick-spare"
LIMIT_REPLY = "421 Maximum proxy clients (20) reached -- please try again."
MAIL = "Subject: ready\r\n\r\nbody\r\n"


def ended(pid):
    """Gone, or a zombie waiting to be reaped at the next accept."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def spares(rig):
    """Host pids of the daemon's children waiting as spares."""
    found = []
    for pid in children_of(rig.daemon_pid()):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() == SPARE_NAME and not ended(pid):
                    found.append(pid)
        except OSError:
            pass
    return found


def live_sessions(rig):
    """Host pids of the daemon's children serving a connection and not yet ended."""
    found = []
    for pid in children_of(rig.daemon_pid()):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() == "tarnwick" and not ended(pid):
                    found.append(pid)
        except OSError:
            pass
    return found


def one_spare(rig):
    assert wait_for(lambda: len(spares(rig)) == 1), spares(rig)
    return spares(rig)[0]


def send_mail(client, recipient="x@foreign.test"):
    assert client.command("MAIL FROM:<a@b.test>") == ["250 OK"]
    assert client.command(f"RCPT TO:<{recipient}>") == ["250 OK"]
    assert client.command("DATA")[0].startswith("354")
    client.send_raw(MAIL.encode() + b".\r\n")
    assert client.reply()[0].startswith("250")


def test_limit_of_twenty_holds_with_a_spare_waiting(appliance):
    appliance.write_policy("smtp_relay_ip", "198.19.0.0 255.255.255.0\n")  # twenty from one client that may relay
    one_spare(appliance)
    sessions = [greeted(appliance) for _ in range(20)]
    one_spare(appliance)  # a spare waits beside the twenty
    extra = LineClient.connect(appliance, SERVER_1)
    assert extra.reply() == [LIMIT_REPLY]
    assert extra.closed()
    assert len(spares(appliance)) == 1  # the refused connection did not use it up
    for client in sessions:
        assert client.command("NOOP") == ["250 OK"]
        assert client.command("QUIT") == [PROXY_QUIT]
    # the 221 comes before a session has read the server's reply to QUIT and ended
    assert wait_for(lambda: live_sessions(appliance) == [])
    newcomer = greeted(appliance)  # the first connection after the twenty reaps them and is served
    assert newcomer.command("NOOP") == ["250 OK"]
    newcomer.close()


def test_spare_killed_from_outside_costs_no_connection_and_is_replaced(appliance):
    appliance.write_policy("smtp_relay_ip", "198.19.0.0 255.255.255.0\n")
    killed = one_spare(appliance)
    os.kill(killed, signal.SIGKILL)
    client = greeted(appliance)
    client.command("EHLO client.test")
    send_mail(client)
    assert client.command("QUIT") == [PROXY_QUIT]
    replacement = one_spare(appliance)
    assert replacement != killed
    assert len(appliance.server.messages()) == 1


def test_stuck_spare_costs_no_connection_and_is_replaced(appliance):
    stuck = one_spare(appliance)
    os.kill(stuck, signal.SIGSTOP)
    try:
        client = greeted(appliance)
        assert client.command("NOOP") == ["250 OK"]
        assert client.command("QUIT") == [PROXY_QUIT]
        assert wait_for(lambda: ended(stuck))  # killed by the daemon, not left waiting
        assert one_spare(appliance) != stuck
    finally:
        if os.path.exists(f"/proc/{stuck}"):
            os.kill(stuck, signal.SIGCONT)


def test_policy_changed_between_two_connections_is_read_by_the_second(appliance):
    first = greeted(appliance)
    one_spare(appliance)  # the process that will serve the next connection exists already
    first.command("EHLO client.test")
    first.command("MAIL FROM:<a@b.test>")
    assert first.command("RCPT TO:<x@foreign.test>") == ["550 <x@foreign.test> Relay access denied"]
    appliance.write_policy("smtp_relay_ip", "198.19.0.0 255.255.255.0\n")
    second = greeted(appliance)
    second.command("EHLO client.test")
    second.command("MAIL FROM:<a@b.test>")
    assert second.command("RCPT TO:<x@foreign.test>") == ["250 OK"]
    first.close()
    second.close()


def server_events_after_mail(server):
    """The server's record from the RSET after the mail on: ("in", text) and ("out", text)."""
    events = []
    for e in server.events():
        if "in" in e:
            events += [("in", line) for line in e["in"].splitlines(keepends=True)]
        elif "out" in e:
            events.append(("out", e["out"]))
    starts = [i for i, (kind, text) in enumerate(events) if kind == "in" and text.startswith("RSET")]
    return events[starts[0]:] if starts else []


def dialogue_with_held_rset(rig, pipelining, second_mail):
    rig.stop_servers()
    options = ["--hold-rset", "0.5"] + (["--extensions"] if pipelining else [])
    rig.server = rig.start_server(SERVER_1, *options)
    rig.write_policy("smtp_relay_ip", "198.19.0.0 255.255.255.0\n")
    client = greeted(rig)
    client.command("EHLO client.test")
    send_mail(client)
    if second_mail:
        send_mail(client, "y@foreign.test")
    assert client.command("QUIT") == [PROXY_QUIT]
    assert wait_for(lambda: any(text.startswith("221") for kind, text in server_events_after_mail(rig.server)
                                if kind == "out"))
    return server_events_after_mail(rig.server)


def test_quit_follows_the_rset_at_once_only_on_a_pipelining_server(appliance):
    events = dialogue_with_held_rset(appliance, pipelining=True, second_mail=False)
    assert events[:3] == [("in", "RSET\r\n"), ("in", "QUIT\r\n"), ("out", "250 OK\r\n")]
    events = dialogue_with_held_rset(appliance, pipelining=False, second_mail=False)
    assert events[:3] == [("in", "RSET\r\n"), ("out", "250 OK\r\n"), ("in", "QUIT\r\n")]


def test_the_next_mail_waits_for_the_rset_reply_either_way(appliance):
    for pipelining in (True, False):
        events = dialogue_with_held_rset(appliance, pipelining=pipelining, second_mail=True)
        assert events[:3] == [("in", "RSET\r\n"), ("out", "250 OK\r\n"), ("in", "MAIL FROM:<a@b.test>\r\n")]
        commands = [text for kind, text in events if kind == "in"]
        assert commands[-2:] == ["RSET\r\n", "QUIT\r\n"]
