"""tarnwick-quarantine against the unmodified daemon's quarantine: the held
mails listed with their envelopes, released whole to the relay domain's real
server, once, and not counted as released when the server refuses."""
import json
import os
import subprocess

import pytest

from rig import LAN_CLIENT, QUARANTINE_TOOL_PATH, SERVER_1, SERVER_2, TRAINING_HAM
from sites import relay_domain_site, rig_with
from smtp_client import LineClient
from test_captured_mail import EICAR, PROXY_250, message

RECIPIENTS = ["bob@example.test", "carol@example.test"]


@pytest.fixture(scope="module")
def rig():
    yield from rig_with(clamd=True)


@pytest.fixture
def site(rig):
    with relay_domain_site(rig, [("antivirus", "1 1 x 0 0 1 0 0\n")], servers=False) as site:
        site.make_quarantine_root()
        subprocess.run(site.appliance_command(["rm", "-rf", "/mailInfo/spool/MailScanner/quarantine-records"]),
                       check=True)
        yield site


def tool(rig, *arguments):
    return subprocess.run(rig.appliance_command([QUARANTINE_TOOL_PATH, *arguments]), capture_output=True, text=True)


def hold_a_virus(rig):
    client = LineClient.connect(rig, SERVER_1, source=LAN_CLIENT)
    client.reply()
    client.command("EHLO client.test")
    client.command("MAIL FROM:<alice@b.test>")
    for recipient in RECIPIENTS:
        assert client.command(f"RCPT TO:<{recipient}>") == ["250 OK"]
    assert client.command("DATA")[0].startswith("354")
    client.send_raw(message(subject="Invoice", body="..hidden\r\n" + EICAR + "\r\n") + ".\r\n")  # a stuffed dot
    assert client.reply() == [PROXY_250]
    client.command("QUIT")
    client.close()
    held = [json.loads(line) for line in tool(rig, "list", "--json").stdout.splitlines()]
    return max(held, key=lambda mail: mail["id"])  # the newest


def start(rig, *domain_options):
    rig.server = rig.start_server(SERVER_1)
    rig.domain_server = rig.start_server(SERVER_2, *domain_options)
    rig.start_daemon()


def test_a_held_mail_is_listed_with_its_envelope_and_released_once(site):
    start(site)
    held = hold_a_virus(site)
    assert held["kind"] == "virus" and held["sender"] == "alice@b.test" and held["recipients"] == RECIPIENTS
    assert held["subject"] == "Invoice" and held["verdict"] == "Eicar-Test-Signature.UNOFFICIAL"
    assert held["released"] is False and held["client"] == LAN_CLIENT
    assert site.domain_server.messages() == []
    shown = tool(site, "show", held["id"])
    assert shown.returncode == 0 and "recipient: carol@example.test" in shown.stdout and "Subject: Invoice" in shown.stdout
    released = tool(site, "release", held["id"])
    assert released.returncode == 0, released.stderr
    [mail] = site.domain_server.messages()
    assert mail["rcpt_tos"] == RECIPIENTS and mail["mail_from"] == "alice@b.test"
    assert mail["data"] == message(subject="Invoice", body=".hidden\r\n" + EICAR + "\r\n")  # whole, unstuffed by the server
    again = tool(site, "release", held["id"])
    assert again.returncode != 0 and "released already" in again.stderr
    assert len(site.domain_server.messages()) == 1
    assert json.loads(tool(site, "list", "--json").stdout)["released"]["reply"] == "accepted"
    assert tool(site, "release", held["id"], "--force").returncode == 0
    assert len(site.domain_server.messages()) == 2


def test_a_refused_release_fails_names_the_reply_and_keeps_the_mail_held(site):
    start(site)
    held = hold_a_virus(site)
    site.domain_server.stop()
    site.domain_server = site.start_server(SERVER_2, "--refuse", "carol@example.test=450")
    refused = tool(site, "release", held["id"])
    assert refused.returncode != 0
    assert "450 <carol@example.test> refused by test server" in refused.stderr
    assert site.domain_server.messages() == []
    assert json.loads(tool(site, "list", "--json").stdout)["released"] is False
    site.domain_server.stop()
    site.domain_server = site.start_server(SERVER_2)  # takes mail again
    assert tool(site, "release", held["id"]).returncode == 0
    assert site.domain_server.messages()[0]["rcpt_tos"] == RECIPIENTS


def test_list_filters_delete_and_expire(site):
    start(site)
    held = hold_a_virus(site)
    assert tool(site, "list", "--kind", "spam").stdout == ""
    assert tool(site, "list", "--recipient", "nobody@example.test").stdout == ""
    assert held["id"] in tool(site, "list", "--recipient", "CAROL@example.test").stdout
    assert held["id"] in tool(site, "list", "--since", held["date"]).stdout
    assert tool(site, "expire", "--days", "1").stdout == ""  # today's day is kept
    assert tool(site, "show", "../../../etc/passwd").returncode != 0
    assert tool(site, "delete", held["id"]).returncode == 0
    assert tool(site, "list").stdout == ""
    assert tool(site, "--help").stdout.startswith("usage: tarnwick-quarantine")


def message_counts(rig):
    """bogoutil's .MSG_COUNT: spam and good mails learnt (0, 0 before any)."""
    run = subprocess.run(rig.appliance_command(["bogoutil", "-w", "/database", ".MSG_COUNT"]), capture_output=True,
                         text=True)
    words = [line.split() for line in run.stdout.splitlines() if line.startswith(".MSG_COUNT")]
    return (int(words[0][1]), int(words[0][2])) if words else (0, 0)


def test_learning_trains_bogofilter_and_keeps_a_training_copy(site):
    start(site)
    held = hold_a_virus(site)
    spam, ham = message_counts(site)
    assert tool(site, "learn-ham", held["id"]).returncode == 0
    assert message_counts(site) == (spam, ham + 1)
    assert tool(site, "learn-spam", held["id"]).returncode == 0
    assert message_counts(site)[0] == spam + 1
    name = held["id"].split("/")[2]
    assert held["date"] + name in os.listdir(site.path("mailInfo", TRAINING_HAM))


def test_a_release_has_its_record_in_the_mail_log(site):
    start(site)
    held = hold_a_virus(site)
    site.syslog.clear()
    assert tool(site, "release", held["id"]).returncode == 0
    records = [r for r in site.log_records() if r.startswith("<22>")]
    assert len(records) == 1 and "road=released" in records[0] and f"quarantine={held['id']}" in records[0]
    assert "action=delivered" in records[0]


def test_digest_mails_each_recipient_its_own_new_list_once(site):
    start(site)
    refused = tool(site, "digest")
    assert refused.returncode != 0 and "no digest sent: /etc/tarnwick/digest names no sender address" in refused.stderr
    subprocess.run(site.appliance_command(["sh", "-c", "mkdir -p /etc/tarnwick && echo postmaster@example.test > "
                                           "/etc/tarnwick/digest"]), check=True)
    try:
        first = hold_a_virus(site)
        assert tool(site, "digest").returncode == 0
        digests = site.domain_server.messages()
        assert sorted(m["rcpt_tos"][0] for m in digests) == RECIPIENTS
        for digest in digests:
            assert digest["mail_from"] == "postmaster@example.test"
            assert first["id"] in digest["data"] and "text/html" in digest["data"] and "Invoice" in digest["data"]
        assert tool(site, "digest").returncode == 0
        assert len(site.domain_server.messages()) == 2  # nothing new: no digest
        second = hold_a_virus(site)
        assert second["id"] != first["id"]
        assert tool(site, "digest").returncode == 0
        later = site.domain_server.messages()[2:]
        assert sorted(m["rcpt_tos"][0] for m in later) == RECIPIENTS
        assert all(second["id"] in m["data"] and first["id"] not in m["data"] for m in later)
    finally:
        subprocess.run(site.appliance_command(["rm", "-f", "/etc/tarnwick/digest"]), check=True)


def test_a_held_spam_mail_is_listed_and_released(site):
    site.write_policy("antispam", "1 1 0 4 0 0 0 0 0 0 0\n\n\n")  # threshold 0, quarantine only
    start(site)
    client = LineClient.connect(site, SERVER_1, source=LAN_CLIENT)
    client.reply()
    client.command("EHLO client.test")
    client.command("MAIL FROM:<alice@b.test>")
    assert client.command("RCPT TO:<bob@example.test>") == ["250 OK"]
    assert client.command("DATA")[0].startswith("354")
    client.send_raw(message(subject="Offer") + ".\r\n")
    assert client.reply() == [PROXY_250]
    [held] = [json.loads(line) for line in tool(site, "list", "--json", "--kind", "spam").stdout.splitlines()]
    assert held["verdict"].startswith("spam 0/0") and held["subject"] == "Offer"
    assert site.domain_server.messages() == []
    assert tool(site, "release", held["id"]).returncode == 0
    assert site.domain_server.messages()[0]["data"] == message(subject="Offer")


def test_expire_removes_old_days_only(site):
    start(site)
    held = hold_a_virus(site)
    for root in (site.quarantine_path(), site.path("mailInfo", "spool/MailScanner/quarantine-records")):
        os.makedirs(os.path.join(root, "20200101", "virus"))
    expired = tool(site, "expire", "--days", "30")
    assert expired.returncode == 0 and expired.stdout.count("20200101") == 2
    assert not os.path.exists(site.quarantine_path("20200101"))
    assert [json.loads(line)["id"] for line in tool(site, "list", "--json").stdout.splitlines()] == [held["id"]]
    assert tool(site, "expire", "--days", "soon").returncode != 0
