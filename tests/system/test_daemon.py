"""The daemon's spine: connection limit, reaping, spool reset, trace channels, time-out."""
import base64
import os
import re
import signal
import socket
import stat
import time

import pytest

from rig import SERVER_1, children_of, inner_pid
from smtp_client import LineClient
from test_relay_dialogue import greeted, wait_for

RECORD = re.compile(r"^<(\d+)>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d Tarnwick: (\d+):(\d+): (.*)$", re.S)
INFO, WARNING, ERROR = 190, 188, 187  # local7


def parsed_records(rig):
    records = []
    for raw in rig.log_records():
        match = RECORD.match(raw)
        assert match, f"record not in the trace form: {raw!r}"
        records.append((int(match[1]), int(match[2]), int(match[3]), match[4]))
    return records


def owns_port(pid, port):
    """Whether a process holds the accepted socket of a client's local port."""
    with open(f"/proc/{pid}/net/tcp") as f:
        inodes = {line.split()[9] for line in f.readlines()[1:] if line.split()[2].endswith(f":{port:04X}")}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:[") and target[8:-1] in inodes:
            return True
    return False


def session_children(rig):
    """Host pid -> (pid inside the rig, state) of every session child."""
    daemon = rig.daemon_pid()
    result = {}
    for pid in children_of(daemon):
        try:  # a child may end while it is looked at
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            result[pid] = (inner_pid(pid), state)
        except (FileNotFoundError, ProcessLookupError, TypeError):
            continue
    return result


def test_a_port_held_by_another_listener_fails_the_start_with_one_clear_line(appliance):
    appliance.stop_daemon()
    with appliance.appliance():
        holder = socket.socket()
    holder.bind(("0.0.0.0", 25))
    holder.listen()
    try:
        appliance.syslog.clear()
        started = appliance.launch_daemon()
        assert started.returncode != 0  # before detaching: systemd sees the failure
        assert started.stderr == "tarnwick: cannot listen on port 25 (bind): Address already in use\n"
        assert appliance.daemon_pids() == []
        # in the system log even with no trace channel on
        assert wait_for(lambda: any(record.startswith(f"<{ERROR}>") and record.endswith(
            "Tarnwick: cannot listen on port 25 (bind): Address already in use") for record in appliance.log_records()))
    finally:
        holder.close()


def test_a_second_start_leaves_the_running_daemons_spool_alone(appliance):
    spool = appliance.path("tmp", "tarnwick")
    in_flight = os.path.join(spool, "smtp.4242.abcdef")  # a mail being captured
    open(in_flight, "w").close()
    started = appliance.launch_daemon()
    assert started.returncode != 0 and "cannot listen on port 25" in started.stderr
    assert os.path.exists(in_flight)
    os.unlink(in_flight)


def test_an_ipv6_listener_that_cannot_be_made_is_said_on_standard_error(appliance):
    appliance.stop_daemon()
    with appliance.appliance():
        holder = socket.socket(socket.AF_INET6)
    holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    holder.bind(("::", 25))
    holder.listen()
    try:
        stderr = appliance.start_daemon()
        assert stderr == "tarnwick: no IPv6 listener on port 25 (Address already in use): serving IPv4 only\n"
        assert greeted(appliance).command("QUIT")[0].startswith("221")  # IPv4 is served
    finally:
        holder.close()


def test_start_empties_the_spool_directory(appliance):
    appliance.stop_daemon()
    spool = appliance.path("tmp", "tarnwick")
    os.makedirs(os.path.join(spool, "old"), exist_ok=True)
    open(os.path.join(spool, "smtp.77.abcdef"), "w").close()
    appliance.start_daemon()
    assert appliance.spool_files() == []
    assert stat.S_IMODE(os.stat(spool).st_mode) == 0o755


def test_twenty_first_connection_is_refused_and_a_finished_child_is_reaped_at_once(appliance):
    appliance.write_policy("smtp_relay_ip", "198.19.0.0 255.255.255.0\n")  # twenty from one client that may relay
    sessions = [greeted(appliance) for _ in range(20)]
    extra = LineClient.connect(appliance, SERVER_1)
    assert extra.reply() == ["421 Maximum proxy clients (20) reached -- please try again."]
    assert extra.closed()
    for client in sessions:  # the twenty go on undisturbed
        assert client.command("NOOP") == ["250 OK"]

    # spool files of the first session (which will end) and of the second (which goes on)
    children = list(session_children(appliance).values())
    spool = appliance.path("tmp", "tarnwick")
    first_port = sessions[0].sock.getsockname()[1]
    finished = next(inner for pid, (inner, _) in session_children(appliance).items() if owns_port(pid, first_port))
    alive = next(inner for inner, _ in children if inner != finished)
    for name in (f"smtp.{finished}.aaaaaa", f"smtp.{finished}.bbbbbb", f"smtp.{alive}.cccccc"):
        open(os.path.join(spool, name), "w").close()

    assert sessions[0].command("QUIT") == ["221 SMTP Proxy connection sucessfully closed."]
    # reaped within a second, without waiting for another connection: no zombie,
    # its spool files gone, the other session's kept
    assert wait_for(lambda: finished not in [inner for inner, _ in session_children(appliance).values()], 1.0)
    assert not any(state == "Z" for _, state in session_children(appliance).values())
    assert appliance.spool_files() == [f"smtp.{alive}.cccccc"]
    # and its place is free for the next connection
    newcomer = greeted(appliance)
    assert newcomer.command("NOOP") == ["250 OK"]
    for client in sessions[1:] + [newcomer]:
        client.close()


def session_of(rig, client):
    """The host pid of the session serving a client."""
    port = client.sock.getsockname()[1]
    return next(pid for pid in session_children(rig) if owns_port(pid, port))


def test_a_session_done_with_its_client_frees_its_place_while_it_finishes(appliance):
    appliance.stop_servers()
    appliance.server = appliance.start_server(SERVER_1, "--hold-quit", "2")
    appliance.write_policy("smtp_relay_ip", "198.19.0.0 255.255.255.0\n")  # twenty from one client that may relay
    sessions = [greeted(appliance) for _ in range(20)]
    assert LineClient.connect(appliance, SERVER_1).reply()[0].startswith("421")
    # the first has its 221 at once; its session waits 2 s for the server's QUIT reply
    finishing = session_of(appliance, sessions[0])
    assert sessions[0].command("QUIT") == ["221 SMTP Proxy connection sucessfully closed."]
    assert sessions[0].closed()  # the session let the client go
    newcomer = greeted(appliance)  # served at once, not refused
    assert os.path.exists(f"/proc/{finishing}")  # while that session still finishes
    # never more than 20 clients served at once
    assert LineClient.connect(appliance, SERVER_1).reply()[0].startswith("421")
    # a session killed while it finishes with its server frees its place once only
    second = session_of(appliance, sessions[1])
    assert sessions[1].command("QUIT")[0].startswith("221")
    assert sessions[1].closed()
    late = greeted(appliance)
    os.kill(second, signal.SIGKILL)
    assert wait_for(lambda: not os.path.exists(f"/proc/{second}"))
    time.sleep(0.2)
    assert LineClient.connect(appliance, SERVER_1).reply()[0].startswith("421")
    assert wait_for(lambda: not os.path.exists(f"/proc/{finishing}"), 5)
    assert LineClient.connect(appliance, SERVER_1).reply()[0].startswith("421")
    assert newcomer.command("NOOP") == ["250 OK"] and late.command("NOOP") == ["250 OK"]
    for client in sessions[2:] + [newcomer, late]:
        client.close()


DIALOGUE_TEXTS = {
    1: "interpreting client --EHLO client.test--",
    2: "child connection closed",
    3: "MAIL Command",
}


def run_dialogue(rig):
    client = greeted(rig)
    client.command("EHLO client.test")
    client.command("MAIL FROM:<a@b.test>")
    client.command("RCPT TO:<x@foreign.test>")
    client.command("QUIT")
    assert client.closed()


@pytest.mark.parametrize("channel", [None, 1, 2, 3])
def test_each_flag_file_switches_on_only_its_channel(appliance, channel):
    appliance.start_daemon(channels=() if channel is None else (channel,))
    run_dialogue(appliance)
    time.sleep(0.3)
    records = parsed_records(appliance)
    if channel is None:
        assert records == []
        return
    texts = [text for _, _, _, text in records]
    assert DIALOGUE_TEXTS[channel] in texts
    for other, text in DIALOGUE_TEXTS.items():
        if other != channel and text != DIALOGUE_TEXTS[2]:
            assert text not in texts
    expected_priority = WARNING if channel == 3 else INFO
    assert {priority for priority, _, _, _ in records} == {expected_priority}
    if channel == 2:
        assert set(texts) == {"child connection closed"}
    # a session child's records carry the daemon's id first, then its own
    daemon_inner = inner_pid(appliance.daemon_pid())
    assert any(parent == daemon_inner and own != daemon_inner for _, parent, own, _ in records)


def test_auth_argument_is_masked_in_every_trace(appliance):
    appliance.start_daemon(channels=(1, 2, 3))
    secret = base64.b64encode(b"\0tester\0secret").decode()
    client = greeted(appliance)
    client.command("EHLO client.test")
    assert client.command("AUTH PLAIN " + secret)[0].startswith("235")
    client.command("QUIT")
    assert client.closed()
    time.sleep(0.3)
    texts = [text for _, _, _, text in parsed_records(appliance)]
    assert "interpreting client --AUTH PLAIN ****--" in texts
    assert not any(secret in text for text in texts)


@pytest.mark.slow
def test_client_silent_within_a_line_is_ended_after_180_seconds(appliance):
    appliance.start_daemon(channels=(3,))
    client = greeted(appliance)
    client.sock.settimeout(240)
    client.send_raw("EHLO half a line")
    started = time.monotonic()
    assert client.read_line() is None
    assert time.monotonic() - started >= 175
    time.sleep(0.3)
    assert (WARNING, "Time out....") in [(p, text) for p, _, _, text in parsed_records(appliance)]
