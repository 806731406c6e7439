"""What a client sends never reaches a server as a command the proxy did not
decide on, no mail is acknowledged that was not passed on whole, and event
reports never hold a session. The appliance runs without clamd here, so every
captured mail is also a mail whose virus check could not run."""
import contextlib
import subprocess
import threading

import pytest

from conftest import TEST_USER
from rig import LAN_CLIENT, LAN_CLIENT_2, SERVER_1, SERVER_2
from smtp_client import LineClient
from test_captured_mail import PROXY_250, PROXY_354, events_for, message, send, traces
from test_relay_dialogue import commands_seen, greeted, wait_for

LINE_BREAK_REFUSED = "500 Syntax error - Line break inside command."
SPOOL_FAILED = "451 Mail not stored (local spool write failed) - please try again later."
NEED_MAIL = "503 5.5.1 Error: need MAIL command"
BDAT_REFUSED = "502 Command not implemented - BDAT is not offered here."


@pytest.fixture
def site(rig, certificate):
    """example.test is a relay domain served by SERVER_2; only LAN_CLIENT_2 may relay."""
    rig.stop_daemon()
    rig.stop_servers()
    rig.clear_policy()
    rig.write_policy("smtp_relay_domain", "example.test 198.18.2.25\n")
    rig.write_policy("smtp_relay_ip", f"{LAN_CLIENT_2} 255.255.255.255\n")
    start_servers(rig)
    rig.start_daemon(channels=(1, 2, 3))
    rig.events = rig.start_event_reader()
    yield rig
    rig.events.stop()
    rig.stop_daemon()
    rig.stop_servers()


def start_servers(rig, *options):
    rig.stop_servers()
    rig.server = rig.start_server(SERVER_1, "--user", TEST_USER, *options)
    rig.domain_server = rig.start_server(SERVER_2, "--user", TEST_USER, *options)


def open_mail(client, recipient="user@example.test"):
    client.command("EHLO client.test")
    assert client.command("MAIL FROM:<alice@b.test>") == ["250 OK"]
    assert client.command(f"RCPT TO:<{recipient}>") == ["250 OK"]


def in_appliance(rig, script):
    return subprocess.run(rig.appliance_command(["sh", "-c", script]), check=True, capture_output=True,
                          text=True).stdout


def live_sessions(rig):
    """Session processes of the daemon that have not ended (zombies wait for the next accept)."""
    daemon = rig.daemon_pid()
    alive = []
    for pid in rig.daemon_pids():
        with contextlib.suppress(OSError), open(f"/proc/{pid}/stat") as f:
            if pid != daemon and f.read().rsplit(")", 1)[1].split()[0] != "Z":
                alive.append(pid)
    return alive


# ----- mail content is sent only after the server opened its data phase -----

def test_second_data_without_a_new_mail_delivers_nothing_injected(site):
    client = greeted(site)
    open_mail(client)
    assert client.command("DATA") == [PROXY_354]
    client.send_raw(message() + ".\r\n")
    assert client.reply() == [PROXY_250]
    # the mail has ended: the proxy's record of it opens no second one
    assert client.command("DATA") == [NEED_MAIL]
    assert client.command("NOOP")[0].startswith("250")
    assert [m["rcpt_tos"] for m in site.domain_server.messages()] == [["user@example.test"]]
    assert commands_seen(site.domain_server).count("DATA") == 1


def test_data_after_a_forwarded_rset_delivers_nothing_injected(site):
    client = greeted(site)
    open_mail(client)
    assert client.command("RSET")[0].startswith("250")
    assert client.command("DATA") == [NEED_MAIL]
    assert client.command("NOOP")[0].startswith("250")
    assert site.domain_server.messages() == []
    assert "DATA" not in commands_seen(site.domain_server)


@pytest.mark.parametrize("source, recipient", [(LAN_CLIENT, "user@example.test"), (LAN_CLIENT_2, "x@foreign.test")],
                         ids=["captured", "passed-through"])
def test_header_lines_ended_by_cr_cr_lf_arrive_whole(site, source, recipient):
    header = "From: Alice <alice@b.test>\r\r\nTo: Bob <user@example.test>\r\r\nSubject: hello\r\r\nX-Last: yes\r\n"
    client = LineClient.connect(site, SERVER_1, source=source)
    client.reply()
    open_mail(client, recipient)
    assert client.command("DATA")[0].startswith("354")
    client.send_raw(header + "\r\nbody\r\n.\r\n")
    assert client.reply()[0].startswith("250")
    server = site.domain_server if source == LAN_CLIENT else site.server
    [delivered] = server.messages()
    assert delivered["data"] == header.replace("\r\r\n", "\r\n") + "\r\nbody\r\n"


@pytest.mark.parametrize("captured", [True, False], ids=["captured", "passed-through"])
def test_server_dying_during_the_content_gets_the_client_no_250(site, captured):
    start_servers(site, "--die-in-data")
    client = LineClient.connect(site, SERVER_1, source=LAN_CLIENT if captured else LAN_CLIENT_2)
    client.reply()
    open_mail(client, "user@example.test" if captured else "x@foreign.test")
    assert client.command("DATA")[0].startswith("354")
    client.send_raw(message(body="line\r\n" * 2000) + ".\r\n")
    # a captured mail is answered for a later try; a passed-through one gets nothing
    reply = client.reply()
    assert (reply[0].startswith("451") and len(reply) == 1) if captured else reply == []
    assert site.domain_server.messages() == [] and site.server.messages() == []
    assert wait_for(lambda: site.spool_files() == [])


@pytest.mark.parametrize("source, recipient", [(LAN_CLIENT, "user@example.test"), (LAN_CLIENT_2, "x@foreign.test")],
                         ids=["captured", "passed-through"])
def test_a_dot_that_ends_an_overlong_line_does_not_end_the_mail(site, source, recipient):
    # the reader hands out 3996 characters at a time: the dot comes as a piece of its own
    client = LineClient.connect(site, SERVER_1, source=source)
    client.reply()
    open_mail(client, recipient)
    assert client.command("DATA")[0].startswith("354")
    client.send_raw("Subject: long\r\n\r\n" + "x" * 3996 + ".\r\nRCPT TO:<victim@elsewhere.test>\r\nthe end\r\n.\r\n")
    assert client.reply()[0].startswith("250")
    assert client.command("QUIT")[0].startswith("221")
    server = site.domain_server if source == LAN_CLIENT else site.server
    [delivered] = server.messages()
    assert delivered["data"] == "Subject: long\r\n\r\n" + "x" * 3996 + "\r\n.\r\nRCPT TO:<victim@elsewhere.test>\r\nthe end\r\n"
    assert "victim" not in "".join(m["rcpt_tos"][0] for m in server.messages())


def test_captured_mail_with_a_nul_byte_arrives_whole(site):
    data = message(body="before\0after\r\n")
    assert send(site, "user@example.test", data) == (PROXY_354, PROXY_250)
    [delivered] = site.domain_server.messages()
    assert delivered["data"] == data


def test_without_clamd_the_mail_is_delivered_as_clean(site):
    assert send(site, "user@example.test", message()) == (PROXY_354, PROXY_250)
    [delivered] = site.domain_server.messages()
    assert delivered["data"] == message()
    assert wait_for(lambda: "use_clamdcheck().....not found virus!!" in traces(site))
    assert events_for(site) == ["Orvik Say(EMAIL): ADDITION_ITEM 0 user@example.test 2 2"]


# ----- no client line reaches a server as a command the proxy did not see -----

def test_auth_continuation_line_with_a_line_break_never_reaches_the_server(site):
    client = greeted(site)
    client.command("EHLO client.test")
    assert client.command("AUTH LOGIN")[0].startswith("334")
    client.send_raw("dGVzdA==\rRCPT TO:<someone@elsewhere.test>\r\n")
    assert client.reply() == [LINE_BREAK_REFUSED]
    assert client.command("NOOP")[0].startswith("250")  # the exchange was cancelled, the dialogue goes on
    received = site.server.received()
    assert "someone@elsewhere.test" not in received
    assert "AUTH LOGIN\r\n*\r\nNOOP\r\n" in received


def test_auth_continuation_ended_by_a_bare_lf_goes_out_with_cr_lf_only(site):
    client = greeted(site)
    client.command("EHLO client.test")
    assert client.command("AUTH LOGIN")[0].startswith("334")
    client.send_raw("dGVzdGVy\n")
    assert client.reply()[0].startswith("334")
    assert client.command("c2VjcmV0")[0].startswith("235")
    assert "AUTH LOGIN\r\ndGVzdGVy\r\nc2VjcmV0\r\n" in site.server.received()


@pytest.mark.parametrize("line", ["BDAT 20 LAST", "BDAT\t20 LAST"], ids=["blank", "tab"])
def test_bdat_is_refused_and_never_reaches_the_server(site, line):
    client = greeted(site)
    open_mail(client)
    assert client.command(line) == [BDAT_REFUSED]
    client.command("QUIT")
    assert wait_for(lambda: "QUIT" in site.domain_server.received())
    assert "BDAT" not in site.domain_server.received()


# ----- a mail the spool could not hold is never acknowledged -----

@contextlib.contextmanager
def small_spool_filesystem(rig, size):
    in_appliance(rig, f"mount -t tmpfs -o size={size} tmpfs /tmp")
    try:
        yield
    finally:
        rig.stop_daemon()
        in_appliance(rig, "umount -l /tmp")


def big_mail():
    return message(body="".join(f"line {n:05d} of a mail that is larger than its spool's file system\r\n"
                                for n in range(2000)))


@pytest.mark.parametrize("scan_size, spool_size", [(None, "64k"), ("40 [BIG] 1 0\n", "36k")],
                         ids=["while-capturing", "at-the-switch-to-pass-through"])
def test_mail_the_spool_could_not_hold_is_refused_and_never_sent(site, scan_size, spool_size):
    if scan_size:
        site.write_policy("scan_size", scan_size)
    with small_spool_filesystem(site, spool_size):
        site.start_daemon(channels=(1, 2, 3))
        client = greeted(site)
        open_mail(client)
        assert client.command("DATA") == [PROXY_354]
        client.send_raw(big_mail() + ".\r\n")
        assert client.reply() == [SPOOL_FAILED]
        assert client.command("NOOP")[0].startswith("250")  # the session goes on
        client.command("QUIT")
        assert wait_for(lambda: "spool write fails: No space left on device" in traces(site))
        assert in_appliance(site, "ls -A /tmp/tarnwick") == ""
    received = site.domain_server.received()
    assert "DATA" not in received and "line 00000" not in received
    assert "RCPT TO:<user@example.test>\r\nRSET\r\n" in received
    assert site.domain_server.messages() == []
    assert site.events.lines == []


def test_daemon_runs_without_a_safe_spool_folder(site):
    # a folder of another user that cannot be removed stands where the spool goes
    in_appliance(site, "mkdir -p /run/foreign /tmp/tarnwick && chown 65534:65534 /run/foreign"
                       " && mount --bind /run/foreign /tmp/tarnwick")
    try:
        site.start_daemon(channels=(1, 2, 3))
        assert wait_for(lambda: "spool directory /tmp/tarnwick/ is not safe: captured mail fails" in traces(site))
        client = LineClient.connect(site, SERVER_1, source=LAN_CLIENT_2)
        client.reply()
        open_mail(client, "x@foreign.test")
        assert client.command("DATA")[0].startswith("354")
        client.send_raw(message() + ".\r\n")
        assert client.reply()[0].startswith("250")
        assert [m["rcpt_tos"] for m in site.server.messages()] == [["x@foreign.test"]]
        client = greeted(site)
        open_mail(client)
        assert client.command("DATA") == [PROXY_354]
        assert client.closed()
        assert wait_for(lambda: "Initial tempfile fails" in traces(site))
        assert in_appliance(site, "ls -A /run/foreign") == ""
    finally:
        site.stop_daemon()
        in_appliance(site, "umount -l /tmp/tarnwick")


# ----- event reports never hold a session -----

def send_mails(client, recipients):
    for recipient in recipients:
        assert client.command("MAIL FROM:<alice@b.test>") == ["250 OK"]
        assert client.command(f"RCPT TO:<{recipient}>") == ["250 OK"]
        assert client.command("DATA") == [PROXY_354]
        client.send_raw(message(subject=f"for {recipient}") + ".\r\n")
        assert client.reply() == [PROXY_250]


def test_every_event_line_of_a_batch_reaches_the_blocked_reader(site):
    recipients = [f"user{n}@example.test" for n in range(5)]
    client = greeted(site)
    client.command("EHLO client.test")
    send_mails(client, recipients)
    client.command("QUIT")
    assert events_for(site, 5) == [f"Orvik Say(EMAIL): ADDITION_ITEM 0 {r} 2 2" for r in recipients]


@pytest.fixture
def whole_share(site):
    """One client may hold all twenty places (/etc/tarnwick/client_share 20)."""
    subprocess.run(site.appliance_command(["sh", "-c", "mkdir -p /etc/tarnwick && echo 20 > /etc/tarnwick/client_share"]),
                   check=True)
    site.start_daemon(channels=(1, 2, 3))
    yield site
    subprocess.run(site.appliance_command(["rm", "-f", "/etc/tarnwick/client_share"]), check=True)


def test_twenty_sessions_at_once_store_every_mail_once_and_leave_nothing(site, whole_share):
    sessions, mails = 20, 10
    failures = []

    def run(number):
        try:
            client = greeted(site)
            client.command("EHLO client.test")
            send_mails(client, [f"s{number}m{n}@example.test" for n in range(mails)])
            client.command("QUIT")
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append((number, repr(error)))

    threads = [threading.Thread(target=run, args=(n,)) for n in range(sessions)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    expected = {f"s{s}m{n}@example.test" for s in range(sessions) for n in range(mails)}
    delivered = site.domain_server.messages()
    assert sorted(m["rcpt_tos"][0] for m in delivered) == sorted(expected)  # each exactly once
    for mail in delivered:
        assert mail["data"] == message(subject=f"for {mail['rcpt_tos'][0]}")
    assert wait_for(lambda: live_sessions(site) == [])
    assert site.spool_files() == []
    lines = list(site.events.lines)
    assert len(lines) == len(set(lines))
    assert {line.split()[4] for line in lines} <= expected
    print(f"event lines read: {len(lines)} of {len(expected)} (a line sent while the reader is busy is taken back)")
