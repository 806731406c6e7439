"""The proxy in front of a real Exim (exim.py) as the protected domain's server
and as the internet's: what Exim stores is what the proxy decided, read as a
strict server reads it. Skipped where Exim cannot be had."""
import base64
import email
import email.policy
import random
import subprocess

import pytest

import exim
from rig import LAN_CLIENT, LAN_CLIENT_2, SERVER_1, SERVER_2
from sites import relay_domain_site, rig_with
from smtp_client import LineClient
from test_captured_mail import message
from test_envelope_reading import BAD_SENDER, NEED_MAIL
from test_mail_log import fields_of, mail_records, one_mail
from test_relay_dialogue import PROXY_QUIT, wait_for
from test_spam_scoring import antispam
from test_verdict_marks import FORGED

pytestmark = pytest.mark.skipif(exim.missing() is not None, reason=str(exim.missing()))

APPLIANCE_INET = "198.18.0.1"  # the proxy's own address towards the servers
SPAM = {"antispam": antispam(spamd=0, threshold=0)}


@pytest.fixture(scope="module")
def rig():
    yield from rig_with(clamd=True)


@pytest.fixture
def site(rig):
    """example.test at an Exim on SERVER_2, an Exim on SERVER_1 for the rest, both
    relaying for the proxy (as a site's own server does); only LAN_CLIENT_2 may relay."""
    with relay_domain_site(rig, [("smtp_relay_ip", f"{LAN_CLIENT_2} 255.255.255.255\n")], servers=False) as site:
        site.exim, site.domain_exim = exim.Exim(site, SERVER_1, APPLIANCE_INET), exim.Exim(site, SERVER_2, APPLIANCE_INET)
        try:
            yield site
        finally:
            site.exim.stop()
            site.domain_exim.stop()


def mark_setting(site, setting):
    script = f"mkdir -p /etc/tarnwick && echo {setting} > /etc/tarnwick/verdict_marks" if setting \
        else "rm -f /etc/tarnwick/verdict_marks"
    subprocess.run(site.appliance_command(["sh", "-c", script]), check=True)


def stored_header(stored):
    """Exim's stored mail parsed as a recipient's program reads it."""
    return email.message_from_bytes(stored, policy=email.policy.compat32)


# client header, policies, the header-mode marks, the first Subject in subject mode
ROADS = {
    "captured": (FORGED, SPAM, ["X-Tarnwick-Spam: yes, score=0, threshold=0"], "---spam--- [score: 0] hidden"),
    "oversized": (FORGED + "".join(f"X-Filler-{n:02d}: {'f' * 60}\r\n" for n in range(20)),
                  {"scan_size": "1 [BIG] 1 0\n"}, ["X-Tarnwick-Unscanned: size"], "[BIG] hidden"),
    # a first line that continues nothing, or a line that begins no field: Exim starts the body there
    "leading blank": ("\tfolded=1\r\n", SPAM, ["X-Tarnwick-Spam: yes, score=0, threshold=0"], "---spam--- [score: 0]"),
    "no field": ("not a header\r\n", SPAM, ["X-Tarnwick-Spam: yes, score=0, threshold=0"], "---spam--- [score: 0]"),
}


@pytest.mark.parametrize("setting", [None, "header"], ids=["subject-tags", "header-marks"])
@pytest.mark.parametrize("road", ROADS)
def test_exim_stores_no_verdict_but_the_proxys(site, road, setting):
    extra, policies, marks, subject = ROADS[road]
    for name, content in policies.items():
        site.write_policy(name, content)
    mark_setting(site, setting)
    try:
        site.start_daemon()
        data = extra + message() if road == "leading blank" else message(extra_header=extra)
        assert one_mail(site, LAN_CLIENT, "user@example.test", data)[0].startswith("250")
    finally:
        mark_setting(site, None)
    [stored] = site.domain_exim.take(1)
    header = stored_header(stored)
    seen_marks = [f"{name}: {value}" for name, value in header.items() if name.lower().startswith("x-tarnwick-")]
    if setting == "header":
        assert seen_marks == marks, stored
    else:
        assert header["Subject"] == subject, stored


def refused_mail(site, command):
    """A MAIL the proxy refuses (501), one Exim refuses (552), or none at all."""
    client = LineClient.connect(site, SERVER_1, source=LAN_CLIENT)
    client.reply()
    client.command("EHLO client.test")
    if command:
        assert client.command(command)[0].startswith("5")
    return client


@pytest.mark.parametrize("command", [None, "MAIL FROM:<a(comment)@inet.test>", "MAIL FROM:<big@inet.test>",
                                     'MAIL FROM:<"a>b"@inet.test>'],
                         ids=["no-mail", "proxy-501", "exim-552", "unreplayable"])
def test_exim_gets_no_transaction_without_an_accepted_mail(site, command):
    site.start_daemon()
    client = refused_mail(site, command)
    assert client.command("RCPT TO:<sales@example.test>") == [NEED_MAIL]
    assert client.command("DATA") == [NEED_MAIL]
    assert client.command("QUIT") == [PROXY_QUIT]
    client.close()
    assert site.domain_exim.idle() and site.exim.idle()
    assert site.domain_exim.take(0, timeout=0) == [] and site.domain_exim.relayed() == []
    assert " <= " not in site.exim.log() + site.domain_exim.log()


def test_exim_gets_no_transaction_from_a_pipelining_client_after_a_refused_mail(site):
    site.start_daemon()
    run = site.run_in_lan(["swaks", "--server", SERVER_1, "--from", "a(comment)@inet.test", "--to",
                           "sales@example.test", "--helo", "client.test", "--local-interface", LAN_CLIENT,
                           "--pipeline", "--timeout", "30"], capture_output=True, text=True)
    assert BAD_SENDER in run.stdout and NEED_MAIL in run.stdout and PROXY_QUIT in run.stdout, run.stdout + run.stderr
    assert " <= " not in site.exim.log() + site.domain_exim.log()


@pytest.mark.parametrize("recipient", ["v%foreign.test@example.test", '"v%foreign.test"@example.test',
                                       "evil.example!a@example.test"], ids=["percent", "quoted-percent", "bang"])
@pytest.mark.parametrize("source", [LAN_CLIENT, LAN_CLIENT_2], ids=["may-not-relay", "may-relay"])
def test_exim_relays_a_routed_recipient_only_for_a_client_that_may_relay(site, recipient, source):
    site.start_daemon()
    client = LineClient.connect(site, SERVER_1, source=source)
    client.reply()
    client.command("EHLO client.test")
    assert client.command("MAIL FROM:<alice@b.test>") == ["250 OK"]
    reply = client.command(f"RCPT TO:<{recipient}>")
    if source == LAN_CLIENT:
        assert reply == [f"550 5.7.1 <{recipient}> Relay access denied"]
    else:
        assert reply[0].startswith("250")
        assert client.command("DATA")[0].startswith("354")
        client.send_raw("Subject: x\r\n\r\nrouted\r\n.\r\n")
        assert client.reply()[0].startswith("250")
    client.command("QUIT")
    client.close()
    assert site.domain_exim.idle()
    # Exim takes the percent hack (it is set to): a client that may relay gets it relayed
    routed_on = source == LAN_CLIENT_2 and "%" in recipient
    assert len(site.domain_exim.relayed()) == (1 if routed_on else 0)


def test_exim_delivers_to_the_mailbox_the_mail_log_names(site):
    site.start_daemon(channels=(1, 2, 3))
    client = LineClient.connect(site, SERVER_1, source=LAN_CLIENT)
    client.reply()
    client.command("EHLO client.test")
    client.command("MAIL FROM:<alice@b.test>")
    for recipient in ('"a b"@example.test', '"c,d@e"@example.test'):
        assert client.command(f"RCPT TO:<{recipient}>")[0].startswith("250")
    assert client.command("DATA")[0].startswith("354")
    client.send_raw("Subject: x\r\n\r\nhello\r\n.\r\n")
    assert client.reply()[0].startswith("250")
    client.command("QUIT")
    delivered = sorted(stored_header(m)["Envelope-to"] for m in site.domain_exim.take(2))
    assert delivered == ['"a b"@example.test', '"c,d@e"@example.test']
    assert wait_for(lambda: mail_records(site))
    [record] = [fields_of(text) for text in mail_records(site)]
    assert record["to"] == r'"a b"@example.test,"c\,d@e"@example.test'


random.seed(32)
MAILS = {
    "dots": b"From: a@b.test\r\nSubject: dots\r\n\r\n..leading dot\r\n..\r\n...\r\n. x\r\nend\r\n",
    "8bit": "From: a@b.test\r\nSubject: =?utf-8?q?caf=C3=A9?=\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: 8bit\r\n\r\nCafé crème, naïve\r\n".encode(),
    "attachment": b"From: a@b.test\r\nSubject: big\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=XX\r\n"
                  b"\r\n--XX\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                  + base64.encodebytes(random.randbytes(2 * 1024 * 1024)).replace(b"\n", b"\r\n") + b"--XX--\r\n",
}


def without_exims_lines(stored):
    """Exim's stored mail less the lines it adds at the top (Return-path,
    Envelope-to, its Received field), in the mail's own CR LF lines."""
    lines = stored.split(b"\n")
    assert [line.split(b":")[0] for line in lines[:3]] == [b"Return-path", b"Envelope-to", b"Received"]
    rest = 3
    while lines[rest][:1] in (b" ", b"\t"):
        rest += 1
    return b"\r\n".join(lines[rest:])


@pytest.mark.parametrize("pipelined", [False, True], ids=["lock-step", "pipelined"])
@pytest.mark.parametrize("mail", MAILS)
@pytest.mark.parametrize("source", [LAN_CLIENT, LAN_CLIENT_2], ids=["captured", "passed-on"])
def test_exim_stores_an_ordinary_mail_as_sent(site, source, mail, pipelined):
    site.start_daemon()
    data = MAILS[mail]
    recipients = ["u1@example.test", "u2@example.test"] if source == LAN_CLIENT else ["x@foreign.test", "y@foreign.test"]
    client = LineClient.connect(site, SERVER_1, source=source)
    client.reply()
    client.command("EHLO client.test")
    commands = [f"MAIL FROM:<alice@b.test> SIZE={len(data)} BODY=8BITMIME",
                *[f"RCPT TO:<{recipient}>" for recipient in recipients], "DATA"]
    if pipelined:
        client.send_raw("".join(command + "\r\n" for command in commands))
        replies = [client.reply() for _ in commands]
    else:
        replies = [client.command(command) for command in commands]
    assert [reply[0][:1] for reply in replies] == ["2"] * (len(commands) - 1) + ["3"], replies
    client.send_raw(data + b".\r\n")
    assert client.reply()[0].startswith("250")
    client.command("QUIT")
    client.close()
    if source == LAN_CLIENT:
        stored = site.domain_exim.take(2)
    else:
        assert wait_for(lambda: len(site.exim.relayed()) == 2, timeout=10)
        stored = site.exim.relayed()
    unstuffed = b"\r\n".join(line[1:] if line.startswith(b".") else line for line in data.split(b"\r\n"))
    assert [without_exims_lines(m) == unstuffed for m in stored] == [True, True]
