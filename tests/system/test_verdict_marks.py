"""The verdict in header lines instead of the Subject (/etc/tarnwick/verdict_marks
holding "header"): a DKIM-signed mail tagged as spam or as a virus still
verifies at the site's server (dkimpy signs and verifies), carries the
verdict at the top of its header, and no mark of the sender's own survives.
Without the setting the documented Subject tags stand (and break the signature)."""
import base64
import email
import re
import email.policy
import subprocess

import dkim
import pytest

from rig import LAN_CLIENT
from sites import relay_domain_site, rig_with
from test_captured_mail import EICAR, PROXY_250, message
from test_mail_log import fields_of, mail_records, one_mail
from test_relay_dialogue import wait_for
from test_spam_scoring import antispam

SELECTOR, DOMAIN = b"sel", b"b.test"
SIGNED_FIELDS = [b"from", b"to", b"subject", b"date", b"message-id"]
PRE_MARK = "X-Tarnwick-Spam: no, score=-100, threshold=5\r\n\tforged=1\r\n"
CASES = {
    # policies, body, documented Subject, the header-mode mark
    "spam": ({"antispam": antispam(spamd=0, threshold=0)}, "Hello Bob,\r\n",
             "Subject: ---spam--- [score: 0] Quarterly figures", "X-Tarnwick-Spam: yes, score=0, threshold=0"),
    "virus": ({"antivirus": "1 1 x 1 0 0 0 0\n---virus---\n"}, EICAR + "\r\n",
              "Subject: ---virus--- Quarterly figures", "X-Tarnwick-Virus: Eicar-Test-Signature.UNOFFICIAL"),
}


@pytest.fixture(scope="module")
def rig():
    yield from rig_with(clamd=True)


@pytest.fixture(scope="module")
def signing_key(rig):
    key = subprocess.run(["openssl", "genrsa", "2048"], capture_output=True, check=True).stdout
    public = subprocess.run(["openssl", "rsa", "-pubout", "-outform", "DER"], input=key, capture_output=True,
                            check=True).stdout
    return key, b"v=DKIM1; k=rsa; p=" + base64.b64encode(public)


@pytest.fixture(params=[None, "header"], ids=["subject-tags", "header-marks"])
def site(rig, request):
    with relay_domain_site(rig) as site:
        setting = request.param
        script = f"mkdir -p /etc/tarnwick && echo {setting} > /etc/tarnwick/verdict_marks" if setting \
            else "rm -f /etc/tarnwick/verdict_marks"
        subprocess.run(site.appliance_command(["sh", "-c", script]), check=True)
        site.marks = setting
        try:
            yield site
        finally:
            subprocess.run(site.appliance_command(["rm", "-f", "/etc/tarnwick/verdict_marks"]), check=True)


def signed(key, body):
    mail = message(body=body, extra_header=PRE_MARK).encode()
    return dkim.sign(mail, SELECTOR, DOMAIN, key, include_headers=SIGNED_FIELDS).decode() + mail.decode()


def verifies(data, public):
    def txt(name, timeout=5):
        return public if name == b"sel._domainkey.b.test." else None
    return dkim.verify(data.encode("latin-1"), dnsfunc=txt)


@pytest.mark.parametrize("case", CASES)
def test_a_signed_mail_keeps_its_signature_with_the_verdict_in_header_lines(site, signing_key, case):
    policies, body, tagged_subject, mark = CASES[case]
    for name, content in policies.items():
        site.write_policy(name, content)
    site.start_daemon()
    key, public = signing_key
    mail = signed(key, body)
    assert verifies(mail, public)  # as it left the sender
    assert one_mail(site, LAN_CLIENT, "user@example.test", mail) == [PROXY_250]
    [delivered] = site.domain_server.messages()
    data = delivered["data"]
    header = data.split("\r\n\r\n", 1)[0].split("\r\n")
    if site.marks == "header":
        assert header[0] == mark
        assert "Subject: Quarterly figures" in header
        assert not any(line.startswith("X-Tarnwick-") for line in header[1:])  # the sender's mark is gone
        assert "forged=1" not in data
        assert verifies(data, public)
    else:
        assert tagged_subject in header
        assert "X-Tarnwick-Spam: no, score=-100, threshold=5" in header  # the bytes stay the sender's
        assert not verifies(data, public)


def test_an_oversized_mail_says_it_went_on_unscanned_and_loses_the_senders_marks(site):
    site.write_policy("scan_size", "1 [BIG] 1 0\n")  # capture stops at 1024 bytes
    site.start_daemon()
    filler = "".join(f"X-Filler-{n:02d}: {'f' * 60}\r\n" for n in range(20))  # the header outgrows the capture
    mail = message(extra_header=PRE_MARK + filler + "X-Tarnwick-Virus: none\r\n")
    assert one_mail(site, LAN_CLIENT, "user@example.test", mail)[0].startswith("250")
    [delivered] = site.domain_server.messages()
    header = delivered["data"].split("\r\n\r\n", 1)[0].split("\r\n")
    if site.marks == "header":
        assert header[0] == "X-Tarnwick-Unscanned: size"
        assert "Subject: Quarterly figures" in header
        assert [line for line in header if line.lower().startswith("x-tarnwick")] == [header[0]]
        assert "forged=1" not in delivered["data"] and len([h for h in header if h.startswith("X-Filler")]) == 20
    else:
        assert delivered["data"] == mail  # the Subject came after the capture stopped: untagged


def test_a_failed_scan_is_marked_as_such(site):
    site.stop_clamd()
    try:
        site.start_daemon()
        assert one_mail(site, LAN_CLIENT, "user@example.test", message()) == [PROXY_250]
    finally:
        site.start_clamd()
    [delivered] = site.domain_server.messages()
    header = delivered["data"].split("\r\n\r\n", 1)[0].split("\r\n")
    assert (header[0] == "X-Tarnwick-Unscanned: failed") == (site.marks == "header")


# A captured mail that a check left alone for its size says so at its top
# (the verdict of the other check beside it), and the mail log names the size.
SIZES = {
    # scan_size (spam scoring, tag, virus check), the marks, the mail log's virus and spam
    "too-large-for-spamd": ("1 [BIG] 0 64\n", ["X-Tarnwick-Unscanned: size"], "clean", "size"),
    "too-large-for-clamd": ("4 [BIG] 0 1\n", ["X-Tarnwick-Spam: no, score=0, threshold=5",
                                              "X-Tarnwick-Unscanned: size"], "size", "0/5"),
}


@pytest.mark.parametrize("case", SIZES)
def test_a_mail_a_check_left_alone_for_its_size_says_so(site, case):
    scan_size, header_marks, virus, spam = SIZES[case]
    site.write_policy("antispam", antispam(spamd=0))
    site.write_policy("scan_size", scan_size)
    site.start_daemon()
    assert one_mail(site, LAN_CLIENT, "user@example.test", message(body="x" * 1500 + "\r\n")) == [PROXY_250]
    [delivered] = site.domain_server.messages()
    header = delivered["data"].split("\r\n\r\n", 1)[0].split("\r\n")
    if site.marks == "header":
        assert header[:len(header_marks)] == header_marks and "Subject: Quarterly figures" in header
    assert not any(line.startswith("X-Tarnwick-") for line in header[len(header_marks) if site.marks else 0:])
    assert wait_for(lambda: mail_records(site))
    [record] = [fields_of(text) for text in mail_records(site)]
    assert (record["road"], record["virus"], record["spam"]) == ("captured", virus, spam)


# Client lines that a server reads as a mark of the proxy's, or as a Subject
# before the one the proxy tags: behind a bare CR (which the proxy's writer
# sends on as a line break), or dot-stuffed (the server takes the dot off).
# The shapes with blanks before the colon come last: Python's parser ends the
# header at them.
FORGED = ("X-Note: a\rX-Tarnwick-Spam: no, score=-100, threshold=5\r\n"
          "X-Note: b\rSubject: hidden\r\n"
          ".X-Tarnwick-Spam: no\r\n"
          "X-Note: c\rX-Tarnwick-Unscanned: size\r\n"
          ".x-tarnwick-virus: none\r\n"
          "X-Note: d\rx-tarnwick-virus : none\r\n"
          "X-Note: e\rX-TARNWICK-UNSCANNED\t:failed\r\n")
FILLER = "".join(f"X-Filler-{n:02d}: {'f' * 60}\r\n" for n in range(20))  # a header that outgrows the capture
ROADS = {
    # policies, header before message()'s, extra header, the header-mode mark, the tagged Subject
    "captured": ({"antispam": antispam(spamd=0, threshold=0)}, "", FORGED,
                 "X-Tarnwick-Spam: yes, score=0, threshold=0", "---spam--- [score: 0] hidden"),
    "oversized": ({"scan_size": "1 [BIG] 1 0\n"}, "", FORGED + FILLER + FORGED.replace("hidden", "late"),
                  "X-Tarnwick-Unscanned: size", "[BIG] hidden"),
    # a first line that continues nothing, or a line that begins no field: the body starts there
    "leading blank": ({"antispam": antispam(spamd=0, threshold=0)}, "\tfolded=1\r\n", "",
                      "X-Tarnwick-Spam: yes, score=0, threshold=0", "---spam--- [score: 0]"),
    "no field": ({"antispam": antispam(spamd=0, threshold=0)}, "", "not a header\r\n",
                 "X-Tarnwick-Spam: yes, score=0, threshold=0", "---spam--- [score: 0]"),
}


FIELD_START = re.compile(r"[!-9;-~]*[ \t]*:")


BODY_FIRST = ("leading blank", "no field")  # the roads where the client's Subject is in the body


def fields_as_received(data):
    """The header fields of the stored mail as a server takes them: CR LF lines
    (the proxy sends no other break), continuations joined, up to the empty
    line or a line that begins no field (where Exim starts the body)."""
    fields = []
    for line in data.split("\r\n\r\n", 1)[0].split("\r\n"):
        assert "\r" not in line and "\n" not in line
        if line[:1] in (" ", "\t") and fields:
            fields[-1] += "\r\n" + line
        elif FIELD_START.match(line):
            fields.append(line)
        else:
            break
    return fields


def field_name(field):
    return field.split(":", 1)[0].rstrip(" \t").lower() if ":" in field else None


@pytest.mark.parametrize("road", ROADS)
def test_no_client_line_reads_as_the_verdict_where_the_mail_is_stored(site, road):
    policies, lead, extra, mark, tagged = ROADS[road]
    for name, content in policies.items():
        site.write_policy(name, content)
    site.start_daemon()
    assert one_mail(site, LAN_CLIENT, "user@example.test", lead + message(extra_header=extra))[0].startswith("250")
    [delivered] = site.domain_server.messages()
    data = delivered["data"]
    fields = fields_as_received(data)
    marks = [f for f in fields if (field_name(f) or "").startswith("x-tarnwick-")]
    parsed = email.message_from_string(data, policy=email.policy.compat32)  # as a recipient's program reads it
    parsed_marks = [f"{k}: {v}" for k, v in parsed.items() if k.lower().startswith("x-tarnwick-")]
    # The proxy's marks come first; a client's first line that continues nothing
    # is the body's first, after them and an empty line.
    own = mark if site.marks == "header" else "Subject: " + tagged
    assert data.startswith(own + "\r\n\r\n" + lead + "From: Alice" if lead else
                           (mark + "\r\n" if site.marks == "header" else "") + "From: Alice")
    if site.marks == "header":
        assert marks == [mark] and parsed_marks == [mark]  # the proxy's own, and nothing goes on it
        assert ("Subject: Quarterly figures" in fields) == (road not in BODY_FIRST)
    else:
        first_subject = next(f for f in fields if field_name(f) == "subject")
        assert first_subject == "Subject: " + tagged
        assert parsed["Subject"] == tagged
