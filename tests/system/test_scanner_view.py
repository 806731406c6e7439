"""The scanners see the mail as its recipient gets it, and no client text
becomes structure in what spamd reads: the real clamd and spamd behind the
unmodified daemon."""
import io
import zipfile

import pytest

from rig import SERVER_1
from sites import relay_domain_site, rig_with
from smtp_client import LineClient
from test_captured_mail import EICAR, PROXY_250, PROXY_354, events_for, traces
from test_relay_dialogue import wait_for
from test_spam_scoring import VIRUS_CHECK_OFF, antispam

# Rules of the tests' own: which form of a dotted line spamd saw, and whether
# the recipients' header stayed a header of its own.
TEST_RULES = r"""
full     TEST_STUFFED_FORM   /\n\.\.hidden/
score    TEST_STUFFED_FORM   0.1
full     TEST_RECIPIENT_FORM /\n\.hidden/
score    TEST_RECIPIENT_FORM 0.1
header   TEST_TO_HEADER      X-AntiSpam-To =~ /user\@example\.test/
score    TEST_TO_HEADER      0.1
"""


@pytest.fixture(scope="module")
def rig():
    yield from rig_with(clamd=True, spamd=True, spamd_rules=TEST_RULES)


@pytest.fixture
def site(rig):
    with relay_domain_site(rig) as site:
        yield site


def send(rig, data, sender="alice@b.test", helo="client.test"):
    client = LineClient.connect(rig, SERVER_1)
    client.reply()
    client.command(f"EHLO {helo}")
    client.command(f"MAIL FROM:<{sender}>")
    assert client.command("RCPT TO:<user@example.test>") == ["250 OK"]
    assert client.command("DATA") == [PROXY_354]
    # the client's own transparency: a line that begins with a dot gets one more
    client.send_raw("".join(("." + line if line.startswith(".") else line) + "\r\n"
                            for line in data.split("\r\n")[:-1]) + ".\r\n")
    final = client.reply()
    client.command("QUIT")
    return final


def quoted_printable_zip(dot):
    """A zip archive holding the EICAR file, quoted-printable, with a soft line
    break right before its dot-th literal ".": that line begins with a dot."""
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("eicar.com", EICAR)
    tokens = [chr(b) if 33 <= b <= 126 and b != ord("=") else f"={b:02X}" for b in archive.getvalue()]
    cut = [i for i, token in enumerate(tokens) if token == "."][dot]
    lines, line = [], ""
    for i, token in enumerate(tokens):
        if line and (len(line) + len(token) > 72 or i == cut):
            lines.append(line + "=")
            line = ""
        line += token
    return lines + [line]


def zip_mail(dot):
    return ("From: Alice <alice@b.test>\r\nTo: Bob <user@example.test>\r\nSubject: the archive\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"part\"\r\n\r\n--part\r\nContent-Type: text/plain\r\n\r\n"
            "Attached.\r\n--part\r\nContent-Type: application/zip; name=\"a.zip\"\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\nContent-Disposition: attachment; filename=\"a.zip\"\r\n\r\n"
            + "\r\n".join(quoted_printable_zip(dot)) + "\r\n--part--\r\n")


def plain_mail(body="Hello Bob,\r\nthe figures are attached.\r\n"):
    return ("From: Alice <alice@b.test>\r\nTo: Bob <user@example.test>\r\nDate: Tue, 15 Dec 2026 06:00:00 +0000\r\n"
            f"Message-ID: <9@b.test>\r\nSubject: Quarterly figures\r\n\r\n{body}")


def spamd_rules(rig):
    # the scans' last trace comes after spamd's rules
    assert wait_for(lambda: any(t.startswith("virus: ") for t in traces(rig)))
    return " ".join(t.split(": ", 1)[1] for t in traces(rig) if t.startswith("check_spam rule: "))


@pytest.mark.parametrize("dot", [0, 1], ids=["in-the-local-header", "in-the-directory"])
def test_virus_behind_a_line_beginning_with_a_dot_is_found(site, dot):
    site.write_policy("antispam", antispam(spamd=0))
    site.start_daemon(channels=(1, 2, 3))
    mail = zip_mail(dot)
    assert any(line.startswith(".") for line in mail.split("\r\n"))
    assert send(site, mail) == [PROXY_250]
    assert wait_for(lambda: any("Eicar-Test-Signature" in t and "FOUND" in t for t in traces(site)))
    [delivered] = site.domain_server.messages()
    assert "quoted-printable" not in delivered["data"]  # the notice, not the archive
    assert events_for(site) == ["Orvik Say(EMAIL): ADDITION_ITEM 0 user@example.test 2 3"]
    assert site.spool_files() == []


def test_a_mail_with_dotted_lines_reaches_its_recipient_unchanged(site):
    """The scanners' second view changes nothing of what is delivered."""
    site.write_policy("antispam", antispam(spamd=0))
    site.start_daemon()
    mail = plain_mail(body=".hidden line\r\n..two dots\r\nplain\r\n")
    assert send(site, mail) == [PROXY_250]
    [delivered] = site.domain_server.messages()
    assert delivered["data"] == mail.replace("Subject: ", "Subject: [score: 0] ")  # the score tag is on


def test_spamd_reads_no_stuffing_dot(site):
    site.write_policy("antivirus", VIRUS_CHECK_OFF)
    site.write_policy("antispam", antispam(threshold=500))
    site.start_daemon(channels=(1, 2, 3))
    assert send(site, plain_mail(body="before\r\n.hidden\r\nafter\r\n")) == [PROXY_250]
    rules = spamd_rules(site)
    assert "TEST_RECIPIENT_FORM" in rules and "TEST_STUFFED_FORM" not in rules


def test_a_planted_address_in_the_ehlo_name_buys_no_trust(site):
    site.write_policy("antivirus", VIRUS_CHECK_OFF)
    site.write_policy("antispam", antispam(threshold=500))
    site.start_daemon(channels=(1, 2, 3))
    assert send(site, plain_mail(), helo="mail.example.net (unknown [127.0.0.1])") == [PROXY_250]
    planted = spamd_rules(site)
    assert "ALL_TRUSTED" not in planted
    site.start_daemon(channels=(1, 2, 3))
    assert send(site, plain_mail(), helo="mail.example.net") == [PROXY_250]
    assert "ALL_TRUSTED" not in spamd_rules(site)


def test_a_long_sender_leaves_the_recipients_line_its_own(site):
    site.write_policy("antivirus", VIRUS_CHECK_OFF)
    site.write_policy("antispam", antispam(threshold=500))
    site.start_daemon(channels=(1, 2, 3))
    sender = "s" * 1010 + "@b.test"
    assert send(site, plain_mail(), sender=sender) == [PROXY_250]
    assert "TEST_TO_HEADER" in spamd_rules(site)
    [delivered] = site.domain_server.messages()
    assert delivered["mail_from"] == sender
