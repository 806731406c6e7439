"""Mail for a relay domain: captured, virus-checked by the real clamd,
dispatched, answered by the proxy and reported on the real event queue."""
import os
import shutil
import stat
import time

import pytest

from rig import SERVER_1, SERVER_2, SERVER_3, Rig
from smtp_client import LineClient
from smuggling import PAYLOADS, START_PAYLOADS, lenient_transactions, mail_data
from test_relay_dialogue import greeted, wait_for

EICAR = r"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
PROXY_354 = "354 End data with <CR><LF>.<CR><LF>"
PROXY_250 = "250 Message accepted for delivery"
SERVER_250 = "250 2.0.0 Message queued"
GATEWAY_HEADER = "X-Anti-Spam: Anti-Spam Gateway cleanup, with id 000000000000"


@pytest.fixture(scope="module")
def rig():
    r = Rig()
    try:
        r.start_clamd()
        r.start_dns("--mx-host=forwardmx.test,mx.forwardmx.test,10", f"--host-record=mx.forwardmx.test,{SERVER_3}")
        yield r
    finally:
        r.close()


@pytest.fixture
def site(rig, certificate):
    """example.test is a relay domain served by SERVER_2; LAN clients may relay."""
    rig.stop_daemon()
    rig.stop_servers()
    rig.clear_policy()
    rig.write_policy("smtp_relay_domain", "example.test 198.18.2.25\n")
    rig.write_policy("smtp_relay_ip", "198.19.0.0 255.255.255.0\n")
    rig.server = rig.start_server(SERVER_1)
    rig.domain_server = rig.start_server(SERVER_2)
    rig.start_daemon(channels=(1, 2, 3))
    rig.events = rig.start_event_reader()
    yield rig
    rig.events.stop()
    rig.stop_daemon()
    rig.stop_servers()


def message(subject="Quarterly figures", body="Hello Bob,\r\nthe figures are attached.\r\n", extra_header=""):
    return (f"From: Alice <alice@b.test>\r\nTo: Bob <user@example.test>\r\nDate: Tue, 15 Dec 2026 06:00:00 +0000\r\n"
            f"Message-ID: <42@b.test>\r\n{extra_header}Subject: {subject}\r\n\r\n{body}")


def send(rig, recipient, data, timeout=30):
    """One mail; returns the client's 354 and final reply lines."""
    client = greeted(rig)
    client.sock.settimeout(timeout)
    client.command("EHLO client.test")
    assert client.command("MAIL FROM:<alice@b.test>") == ["250 OK"]
    assert client.command(f"RCPT TO:<{recipient}>") == ["250 OK"]
    go_ahead = client.command("DATA")
    client.send_raw(data + ".\r\n")
    final = client.reply()
    client.command("QUIT")
    return go_ahead[0], final[0] if final else None


def traces(rig):
    return [record.split(": ", 2)[-1] for record in rig.log_records()]


def traced(rig, text, timeout=5.0):
    """Whether a trace line reads text, once the syslog reader has it."""
    return wait_for(lambda: text in traces(rig), timeout)


def scanned(rig):
    return "use_clamdcheck()....." in traces(rig)


def events_for(rig, count=1, timeout=10.0):
    wait_for(lambda: len(rig.events.lines) >= count, timeout)
    return list(rig.events.lines)


def test_passed_through_mail_has_no_relay_domain_recipient(site):
    go_ahead, final = send(site, "x@foreign.test", message())
    assert go_ahead == PROXY_354  # the real server's own 354 has the same text
    assert final == SERVER_250
    received = site.server.received()
    assert "RCPT TO:<x@foreign.test>\r\nDATA\r\nFrom: Alice" in received
    assert not scanned(site)
    time.sleep(0.5)
    assert site.events.lines == []


def test_captured_mail_is_scanned_answered_by_the_proxy_and_reported(site):
    go_ahead, final = send(site, "user@Example.TEST", message())
    assert (go_ahead, final) == (PROXY_354, PROXY_250)
    [delivered] = site.domain_server.messages()
    assert delivered["rcpt_tos"] == ["user@Example.TEST"]
    assert delivered["data"] == message()
    assert traced(site, "use_clamdcheck().....")
    assert traced(site, "virus: 0 spam_enable: 0\n")
    # the recipient as the relay table spells its domain; both checks on, nothing found
    assert events_for(site) == ["Orvik Say(EMAIL): ADDITION_ITEM 0 user@example.test 2 2"]
    assert wait_for(lambda: "RSET" in site.domain_server.received())
    assert site.spool_files() == []


def test_captured_mail_that_reaches_the_size_limit_passes_through_tagged(site):
    site.write_policy("scan_size", "1 [BIG] 1 0\n")  # capture stops at 1024 bytes
    site.start_daemon(channels=(1, 2, 3))
    body = "".join(f"line {n:04d} of a long mail\r\n" for n in range(200))
    go_ahead, final = send(site, "user@example.test", message(body=body))
    assert (go_ahead, final) == (PROXY_354, SERVER_250)
    [delivered] = site.domain_server.messages()
    assert delivered["data"] == message(subject="[BIG] Quarterly figures", body=body)
    assert not scanned(site)
    assert events_for(site) == ["Orvik Say(EMAIL): ADDITION_ITEM 0 user@example.test 2 2"]


def test_captured_mail_with_the_gateway_header_passes_through_unreported(site):
    go_ahead, final = send(site, "user@example.test", message(extra_header=GATEWAY_HEADER + "\r\n"))
    assert (go_ahead, final) == (PROXY_354, SERVER_250)
    [delivered] = site.domain_server.messages()
    assert GATEWAY_HEADER in delivered["data"]
    assert not scanned(site)
    time.sleep(0.5)
    assert site.events.lines == []


def eicar_mail():
    return message(subject="Invoice", body=EICAR + "\r\n")


@pytest.mark.parametrize("may_relay, in_header", [(False, True), (True, False), (False, False)],
                         ids=["header-from-outside", "body-line-from-lan", "body-line-from-outside"])
def test_gateway_header_from_anyone_else_is_content_and_the_virus_is_caught(site, may_relay, in_header):
    """The header's text is public: it switches the capture off only in the header of a
    client that may relay; anywhere else the mail is scanned like any other."""
    if not may_relay:
        site.write_policy("smtp_relay_ip", "198.51.100.0 255.255.255.0\n")
    mail = (message(subject="Invoice", body=EICAR + "\r\n", extra_header=GATEWAY_HEADER + "\r\n") if in_header
            else message(subject="Invoice", body=GATEWAY_HEADER + "\r\n" + EICAR + "\r\n"))
    go_ahead, final = send(site, "user@example.test", mail)
    assert (go_ahead, final) == (PROXY_354, PROXY_250)
    [notice] = site.domain_server.messages()
    assert EICAR not in notice["data"]
    assert "Subject: ---virus--- Invoice" in notice["data"]
    assert wait_for(lambda: any(t.startswith("gateway header line") for t in traces(site)))
    assert events_for(site) == ["Orvik Say(EMAIL): ADDITION_ITEM 0 user@example.test 2 3"]


def test_virus_mail_is_replaced_by_the_notification(site):
    go_ahead, final = send(site, "user@example.test", eicar_mail())
    assert (go_ahead, final) == (PROXY_354, PROXY_250)
    [notice] = site.domain_server.messages()
    data = notice["data"]
    header, body = data.split("\r\n\r\n", 1)
    assert header.split("\r\n") == ["From: Alice <alice@b.test>", "To: Bob <user@example.test>",
                                    "Subject: ---virus--- Invoice", "Content-Type: text/html", "Status:"]
    assert "A virus was found in a mail sent to you." in body
    assert "The mail was checked by the mail gateway appliance.test." in body
    assert EICAR not in data
    assert "clamav: Found virus: Eicar-Test-Signature.UNOFFICIAL" in traces(site)
    assert events_for(site) == ["Orvik Say(EMAIL): ADDITION_ITEM 0 user@example.test 2 3"]


@pytest.mark.parametrize("language, meta", [
    ("sch", '<meta http-equiv=Content-Type content="text/html; charset=gb2312">'),
    ("ch", '<meta http-equiv=Content-Type content="text/html; charset=big5">'),
    ("eng", None), (None, None)], ids=["sch", "ch", "eng", "no-file"])
def test_the_notice_is_in_the_appliances_language_under_the_service_account(site, language, meta):
    """The language file belongs to the management side (root, 0644): the
    sessions, which run as the service account, only read it."""
    if language:
        site.write_policy("language", language + "\n")
    assert send(site, "user@example.test", eicar_mail()) == (PROXY_354, PROXY_250)
    [notice] = site.domain_server.messages()
    header, body = notice["data"].split("\r\n\r\n", 1)
    assert [line for line in body.split("\r\n") if line.startswith("<meta")] == ([meta] if meta else [])
    texts = os.path.join(site.path("language"), language or "eng", "mail_message")
    with open(texts, "rb") as f:
        headline = next(line.split(b'"')[1] for line in f if line.startswith(b"1 "))
    assert headline.decode("latin-1") in body  # the server's bytes, as latin-1
    assert os.path.exists(site.path("firewall", "language")) == bool(language)  # nothing made in its place


def test_virus_mail_is_quarantined_and_not_delivered(site):
    site.write_policy("antivirus", "1 1 x 0 0 1 0 0\n")
    site.start_daemon(channels=(1, 2, 3))
    assert send(site, "user@example.test", eicar_mail()) == (PROXY_354, PROXY_250)
    assert site.domain_server.messages() == []
    days = os.listdir(site.quarantine_path())
    assert len(days) == 1 and len(days[0]) == 8 and days[0].isdigit()
    folder = site.quarantine_path(days[0], "virus")
    for path in (site.quarantine_path(days[0]), folder):
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o777
    [copy] = os.listdir(folder)
    assert len(copy) == 10
    stored = open(os.path.join(folder, copy), encoding="latin-1").read()
    assert EICAR in stored and "Subject: Invoice\n" in stored
    assert stat.S_IMODE(os.stat(os.path.join(folder, copy)).st_mode) == 0o644


QUARANTINE_FAILED = "451 Mail not stored (quarantine copy failed) - please try again later."




def test_a_quarantine_only_mail_whose_copy_fails_is_refused_for_a_later_try(site):
    site.write_policy("antivirus", "1 1 x 0 0 1 0 0\n")
    site.start_daemon(channels=(1, 2, 3))
    shutil.rmtree(site.quarantine_path())
    try:
        assert send(site, "user@example.test", eicar_mail()) == (PROXY_354, QUARANTINE_FAILED)
    finally:
        site.make_quarantine_root()
    assert site.domain_server.messages() == []
    assert traced(site, "quarantine copy fails: the mail is refused for a later try")
    assert site.spool_files() == []


def test_the_quarantine_copy_never_goes_through_a_planted_link(site):
    """The day folders are open to everyone: a link planted as one is not entered,
    nor does its target's mode change."""
    site.write_policy("antivirus", "1 1 x 0 0 1 0 0\n")
    site.start_daemon(channels=(1, 2, 3))
    site.make_quarantine_root()  # the module's earlier mails may have left copies there
    victim = site.path("tmp", "victim")
    os.makedirs(victim, mode=0o700)
    now = time.time()
    # the mail may be stamped a day later than the link
    for day in {time.strftime("%Y%m%d", time.localtime(moment)) for moment in (now, now + 120)}:
        os.symlink(victim, site.quarantine_path(day))
    try:
        assert send(site, "user@example.test", eicar_mail()) == (PROXY_354, QUARANTINE_FAILED)
        assert os.listdir(victim) == []
        assert stat.S_IMODE(os.stat(victim).st_mode) == 0o700
    finally:
        site.make_quarantine_root()
        os.rmdir(victim)


def test_virus_mail_is_forwarded_to_a_relay_domain_address(site):
    site.write_policy("antivirus", "1 1 x 0 1 0 0 0\n---virus---\nadmin@example.test\n")
    site.start_daemon(channels=(1, 2, 3))
    assert send(site, "user@example.test", eicar_mail()) == (PROXY_354, PROXY_250)
    assert wait_for(lambda: site.domain_server.messages())
    [forwarded] = site.domain_server.messages()
    assert forwarded["mail_from"] == "alice@b.test"
    assert forwarded["rcpt_tos"] == ["admin@example.test"]
    assert "Subject: <To: user> ---virus--- Invoice\r\n" in forwarded["data"]
    assert "HELO AntiSpam\r\n" in site.domain_server.received()


def test_virus_mail_is_forwarded_to_a_domain_found_through_its_exchangers(site):
    site.write_policy("antivirus", "1 1 x 0 1 0 0 0\n---virus---\nadmin@forwardmx.test\n")
    site.start_daemon(channels=(1, 2, 3))
    exchanger = site.start_server(SERVER_3)
    assert send(site, "user@example.test", eicar_mail()) == (PROXY_354, PROXY_250)
    assert wait_for(lambda: exchanger.messages())
    [forwarded] = exchanger.messages()
    assert (forwarded["mail_from"], forwarded["rcpt_tos"]) == ("alice@b.test", ["admin@forwardmx.test"])
    assert "Subject: <To: user> ---virus--- Invoice\r\n" in forwarded["data"]
    assert ("MX", "forwardmx.test") in site.dns_queries()


def test_virus_mail_is_delivered_with_the_virus_tag(site):
    site.write_policy("antivirus", "1 1 x 1 0 0 0 0\n[INFECTED]\n")
    site.start_daemon(channels=(1, 2, 3))
    assert send(site, "user@example.test", eicar_mail()) == (PROXY_354, PROXY_250)
    [delivered] = site.domain_server.messages()
    assert delivered["data"] == message(subject="[INFECTED] Invoice", body=EICAR + "\r\n")


@pytest.mark.parametrize("payload, at_start",
                         [(p, False) for p in PAYLOADS] + [(p, True) for p in START_PAYLOADS], ids=repr)
def test_no_smuggled_transaction_leaves_a_captured_mail(site, payload, at_start):
    client = greeted(site)
    client.command("EHLO client.test")
    client.command("MAIL FROM:<a@b.test>")
    assert client.command("RCPT TO:<user@example.test>") == ["250 OK"]
    assert client.command("DATA") == [PROXY_354]
    client.send_raw(mail_data(payload, at_start))
    assert client.reply() == [PROXY_250]
    client.command("QUIT")
    assert wait_for(lambda: "QUIT" in site.domain_server.received())
    assert len(site.domain_server.messages()) == 1
    assert site.domain_server.messages()[0]["rcpt_tos"] == ["user@example.test"]
    assert lenient_transactions(site.domain_server.received()) == ["MAIL FROM:<a@b.test>"]


@pytest.mark.slow
def test_waiting_server_gets_a_noop_when_the_scan_takes_over_30_seconds(site):
    scanner = site.path("localbin", "clamdscan")
    os.unlink(scanner)
    with open(scanner, "w") as f:
        f.write("#!/bin/sh\nsleep 32\nexec /usr/bin/clamdscan \"$@\"\n")
    os.chmod(scanner, 0o755)
    try:
        assert send(site, "user@example.test", message(), timeout=120) == (PROXY_354, PROXY_250)
        received = site.domain_server.received()
        assert "RCPT TO:<user@example.test>\r\nNOOP\r\nDATA\r\n" in received
    finally:
        os.unlink(scanner)
        os.symlink("/usr/bin/clamdscan", scanner)
