"""The real clamd with the installed settings (install/clamd-tarnwick.conf) and
small limits of its own: a mail it did not read to its end, past its limits
or behind an encrypted archive, is a scan that did not finish. It is never a
virus (no notice) and never clean: the setting unscanned_mail decides, the
mail log says where the scan stopped, the figures count a failed scan and,
with the verdict in header lines, the mail says so at its top. A virus clamd
finds beside an encrypted part is still a virus."""
import base64
import os
import subprocess
import tempfile

import pytest

from rig import LAN_CLIENT, PROJECT, Rig
from sites import relay_domain_site
from stalls import UNSCANNED_DEFERRED
from test_captured_mail import EICAR, PROXY_250, traces
from test_figures import ENDPOINT, family, samples
from test_mail_log import fields_of, mail_records, one_mail
from test_relay_dialogue import wait_for

SMALL_LIMITS = "MaxFileSize 64K\nMaxScanSize 64K\n"
SCAN_SIZE = "1024 [BIG] 0 1024\n"  # the proxy hands clamd mails up to 1 MiB
NOTICE_LINE = "Content-Type: text/html"


@pytest.fixture(scope="module")
def rig():
    r = Rig()
    try:
        with open(os.path.join(PROJECT, "install", "clamd-tarnwick.conf")) as f:
            r.start_clamd(SMALL_LIMITS + f.read())
        yield r
    finally:
        r.close()


def in_appliance(rig, script):
    subprocess.run(rig.appliance_command(["sh", "-c", script]), check=True)


def zipped(members, password=None):
    """A zip made by Debian's zip, its members (name, bytes) encrypted with the password when given."""
    with tempfile.TemporaryDirectory() as folder:
        for name, data in members:
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        archive = os.path.join(folder, "a.zip")
        for name, data in members:
            key = ["-e", "-P", password] if password and name != "readme.txt" else []
            subprocess.run(["zip", "-q", *key, archive, name], cwd=folder, check=True)
        with open(archive, "rb") as f:
            return f.read()


def with_attachments(*attachments):
    parts = "".join(f"--BB\r\nContent-Type: application/octet-stream; name={name}\r\n"
                    f"Content-Transfer-Encoding: base64\r\n\r\n"
                    + base64.encodebytes(data).decode().replace("\n", "\r\n") for name, data in attachments)
    return ("From: Alice <alice@b.test>\r\nTo: Bob <user@example.test>\r\nDate: Tue, 15 Dec 2026 06:00:00 +0000\r\n"
            "Message-ID: <42@b.test>\r\nSubject: Quarterly figures\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=BB\r\n\r\n" + parts + "--BB--\r\n")


MAILS = {
    # the whole mail is past MaxFileSize, the virus at its end
    "past-the-limits": (lambda: with_attachments(("figures.bin", os.urandom(80000)), ("eicar.txt", EICAR.encode())),
                        "limits", "a limit of the scanner: Heuristics.Limits.Exceeded.MaxFileSize"),
    "encrypted-zip": (lambda: with_attachments(("figures.zip", zipped([("eicar.txt", EICAR.encode())], "secret"))),
                      "encrypted", "an encrypted archive or document: Heuristics.Encrypted.Zip"),
}


@pytest.fixture(params=["defer", "deliver-header-marks", "deliver"])
def site(rig, request):
    with relay_domain_site(rig, [("scan_size", SCAN_SIZE)]) as site:
        setting = request.param
        script = ["mkdir -p /etc/tarnwick", f"echo {ENDPOINT[0]}:{ENDPOINT[1]} > /etc/tarnwick/metrics"]
        if setting == "defer":
            script.append("echo defer > /etc/tarnwick/unscanned_mail")
        if setting == "deliver-header-marks":
            script.append("echo header > /etc/tarnwick/verdict_marks")
        in_appliance(site, " && ".join(script))
        site.setting = setting
        try:
            yield site
        finally:
            in_appliance(site, "rm -f /etc/tarnwick/metrics /etc/tarnwick/unscanned_mail /etc/tarnwick/verdict_marks")


@pytest.mark.parametrize("mail", MAILS)
def test_a_mail_clamd_did_not_read_to_its_end_is_neither_a_virus_nor_clean(site, mail):
    build, stopped_at, trace = MAILS[mail]
    site.start_daemon(channels=(3,))
    data = build()
    reply = one_mail(site, LAN_CLIENT, "user@example.test", data)
    assert wait_for(lambda: mail_records(site))
    [record] = [fields_of(text) for text in mail_records(site)]
    assert record["virus"] == stopped_at
    assert f"virus check failed: /usr/local/bin/clamdscan stopped at {trace}" in traces(site)
    assert family(samples(site)[0], "tarnwick_scan_failures_total", "scanner")["clamd"] == 1
    if site.setting == "defer":
        assert reply == [UNSCANNED_DEFERRED]
        assert record["action"] == "deferred"
        assert site.domain_server.messages() == []
        return
    assert reply == [PROXY_250]
    assert record["action"] == "delivered"
    [delivered] = site.domain_server.messages()
    header = delivered["data"].split("\r\n\r\n", 1)[0].split("\r\n")
    assert NOTICE_LINE not in header and "Subject: Quarterly figures" in header  # the mail itself, untagged
    marks = [line.split(":")[0] + ":" + line.split(":")[1].split(",")[0] for line in header
             if line.startswith("X-Tarnwick-")]
    # spamd's score beside it
    assert marks == (["X-Tarnwick-Unscanned: limits", "X-Tarnwick-Spam: no"]
                     if site.setting == "deliver-header-marks" else [])


def test_a_virus_beside_an_encrypted_part_is_a_virus(rig):
    with relay_domain_site(rig, [("scan_size", SCAN_SIZE)]) as site:
        site.start_daemon()
        archive = zipped([("readme.txt", EICAR.encode()), ("figures.txt", b"figures\n" * 100)], "secret")
        assert one_mail(site, LAN_CLIENT, "user@example.test", with_attachments(("figures.zip", archive))) == [PROXY_250]
        assert wait_for(lambda: mail_records(site))
        [record] = [fields_of(text) for text in mail_records(site)]
        assert record["virus"] == "Eicar-Test-Signature.UNOFFICIAL" and record["action"] == "notice"
