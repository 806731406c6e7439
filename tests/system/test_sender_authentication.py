"""The sender checks (/etc/tarnwick/authentication): SPF against the LAN
client's own address, DKIM of mails signed by a real signer (dkimpy, rsa-sha256
and ed25519-sha256 with keys made here), DMARC of the From: domain, all of
their DNS served by the rig's dnsmasq. The site's server gets one
Authentication-Results field on top, under the proxy's authserv-id, and none
of the client's own under that id; failures add their points to the score;
with enforce a DMARC fail is refused or held as its domain's policy asks."""
import base64
import json
import os
import re
import subprocess

import dkim
import nacl.encoding
import nacl.signing
import pytest

from rig import DNS_SERVER, LAN_CLIENT, LAN_CLIENT_2, QUARANTINE_TOOL_PATH, SERVER_1, Rig
from sites import relay_domain_site
from smtp_client import LineClient
from test_captured_mail import PROXY_250
from test_relay_dialogue import wait_for
from test_spam_scoring import antispam
from test_verdict_marks import field_name, fields_as_received

AUTHSERV_ID = "mx.site.test"
APPLIANCE_HOST = "appliance.test"  # the rig's host name: the authserv-id without the setting
SILENT_RESOLVER = "198.18.0.99"    # takes every query and answers none
SIGNED_FIELDS = [b"from", b"to", b"subject", b"date", b"message-id"]
SETTINGS = ("authentication", "authserv_id", "authentication_points")
SPAM_CHECK_OFF = "0 1 5 1 0 0 0 0 0 0 0\n"  # a mail's header stays as the client wrote it


def txt(name, text):
    """A dnsmasq TXT record; a long text as several strings of at most 200 characters.
    Without a shell dnsmasq takes quotes as part of the text, so the strings go
    bare, separated by commas (none of these records holds a comma)."""
    assert "," not in text
    parts = [text[i:i + 200] for i in range(0, len(text), 200)]
    return f"--txt-record={name}," + ",".join(parts)


def dns_records(keys):
    return [
        txt("spf-pass.test", f"v=spf1 ip4:{LAN_CLIENT} -all"),
        txt("_dmarc.spf-pass.test", "v=DMARC1; p=reject"),
        txt("spf-fail.test", "v=spf1 ip4:198.18.9.9 -all"),
        txt("softfail.test", "v=spf1 ~all"),
        txt("helo.test", f"v=spf1 ip4:{LAN_CLIENT} -all"),
        txt("rsa._domainkey.signed.test", keys["rsa"][1]),
        txt("ed._domainkey.signed.test", keys["ed"][1]),
        txt("_dmarc.signed.test", "v=DMARC1; p=reject"),
        txt("_dmarc.none.test", "v=DMARC1; p=none"),
        txt("_dmarc.quar.test", "v=DMARC1; p=quarantine; pct=100"),
        txt("_dmarc.reject.test", "v=DMARC1; p=reject"),
        txt("_dmarc.parent.test", "v=DMARC1; p=none; sp=reject"),
    ]


def make_keys():
    """An RSA key (PEM) and an ed25519 key (dkimpy's base64 seed), each with its key record."""
    rsa = subprocess.run(["openssl", "genrsa", "2048"], capture_output=True, check=True).stdout
    public = subprocess.run(["openssl", "rsa", "-pubout", "-outform", "DER"], input=rsa, capture_output=True,
                            check=True).stdout
    ed = nacl.signing.SigningKey.generate()
    return {"rsa": (rsa, "v=DKIM1; k=rsa; p=" + base64.b64encode(public).decode()),
            "ed": (ed.encode(encoder=nacl.encoding.Base64Encoder),
                   "v=DKIM1; k=ed25519; p=" + ed.verify_key.encode(encoder=nacl.encoding.Base64Encoder).decode())}


@pytest.fixture(scope="module")
def keys():
    return make_keys()


@pytest.fixture(scope="module")
def rig(keys):
    r = Rig()
    try:
        r.start_dns(*dns_records(keys))
        yield r
    finally:
        r.close()


def in_appliance(rig, script):
    subprocess.run(rig.appliance_command(["sh", "-c", script]), check=True)


def set_setting(rig, name, text):
    subprocess.run(rig.appliance_command(["sh", "-c", f"mkdir -p /etc/tarnwick && cat > /etc/tarnwick/{name}"]),
                   input=(text + "\n").encode(), check=True)


@pytest.fixture
def site(rig):
    """example.test is a relay domain; LAN_CLIENT_2 may relay, LAN_CLIENT may not."""
    policies = [("smtp_relay_ip", f"{LAN_CLIENT_2} 255.255.255.255\n"), ("antispam", SPAM_CHECK_OFF)]
    with relay_domain_site(rig, policies) as site:
        try:
            yield site
        finally:
            in_appliance(rig, "rm -f " + " ".join(f"/etc/tarnwick/{name}" for name in SETTINGS))
            rig.use_nameserver(DNS_SERVER)


def start(site, mode, authserv_id=AUTHSERV_ID):
    set_setting(site, "authentication", mode)
    if authserv_id:
        set_setting(site, "authserv_id", authserv_id)
    site.start_daemon(channels=(1, 2, 3))


def mail(from_domain, subject="Quarterly figures", body="Hello Bob,\r\nthe figures are attached.\r\n",
         extra_header=""):
    return (f"From: Alice <alice@{from_domain}>\r\nTo: Bob <user@example.test>\r\n"
            f"Date: Tue, 15 Dec 2026 06:00:00 +0000\r\nMessage-ID: <42@{from_domain}>\r\n{extra_header}"
            f"Subject: {subject}\r\n\r\n{body}")


def signed(text, keys, selector, canonicalization=b"relaxed", domain=b"signed.test"):
    """The mail with one more DKIM-Signature on top: by the rsa or ed key, under a selector."""
    kind = "ed" if selector.startswith(b"ed") else "rsa"
    options = {"signature_algorithm": b"ed25519-sha256"} if kind == "ed" else {}
    signature = dkim.sign(text.encode(), selector, domain, keys[kind][0], include_headers=SIGNED_FIELDS,
                          canonicalize=(canonicalization, canonicalization), **options)
    return signature.decode() + text


def send(rig, sender, data, source=LAN_CLIENT, helo="client.test"):
    """One mail from a LAN client; its final reply (lines)."""
    client = LineClient.connect(rig, SERVER_1, source=source)
    client.sock.settimeout(90)  # the checks' own bound ends far sooner
    client.reply()
    client.command(f"EHLO {helo}")
    assert client.command(f"MAIL FROM:<{sender}>")[0].startswith("250")
    assert client.command("RCPT TO:<user@example.test>")[0].startswith("250")
    assert client.command("DATA")[0].startswith("354")
    client.send_raw(data + ".\r\n")
    reply = client.reply()
    client.command("QUIT")
    client.close()
    return reply


def results_fields(data):
    """The Authentication-Results fields of a mail's header as its server reads them."""
    return [field for field in fields_as_received(data) if field_name(field) == "authentication-results"]


def results(field):
    """A field's results in order: (method, result, properties, the result's whole text)."""
    unfolded = re.sub(r"\r\n[ \t]+", " ", field)
    found = []
    for part in unfolded.split(":", 1)[1].split(";")[1:]:
        method = re.match(r"\s*([a-z]+)\s*=\s*([a-z]+)(.*)", part, re.S)
        assert method, field
        without_comments = re.sub(r"\([^)]*\)", " ", method[3])
        found.append((method[1], method[2], dict(re.findall(r"([a-z]+\.[a-z]+)=([^\s;]+)", without_comments)),
                      part))
    return found


def delivered_results(rig, authserv_id=AUTHSERV_ID):
    """The one delivered mail's own field (its first line) and its results by method."""
    [delivered] = rig.domain_server.messages()
    data = delivered["data"]
    assert data.startswith(f"Authentication-Results: {authserv_id};"), data[:200]
    [own] = [field for field in results_fields(data) if field.split(":", 1)[1].split(";")[0].strip() == authserv_id]
    assert all(len(line) <= 78 for line in own.split("\r\n")), own
    by_method = {}
    for method, result, properties, text in results(own):
        by_method.setdefault(method, []).append((result, properties, text))
    return data, by_method


def shows_policy(text, policy):
    """Whether a dmarc result names the policy (as "p=..." in its comment or as policy.dmarc=...)."""
    return re.search(rf"\bp={policy}\b|policy\.dmarc={policy}\b", text) is not None


# Under report. sender (envelope), From: domain, signatures on top (selector,
# canonicalization; the last one listed is on top), body changed after
# signing, HELO name; then spf result and its property, the dkim results
# (result, d, s) in the mail's order, dmarc (result, header.from, the policy
# the line names or None).
CASES = {
    "spf-pass-dmarc-by-spf": ("alice@spf-pass.test", "spf-pass.test", [], False, "client.test",
                              ("pass", "smtp.mailfrom", "alice@spf-pass.test"), [("none", None, None)],
                              ("pass", "spf-pass.test", None)),
    "spf-fail": ("alice@spf-fail.test", "spf-fail.test", [], False, "client.test",
                 ("fail", "smtp.mailfrom", "alice@spf-fail.test"), [("none", None, None)],
                 ("none", "spf-fail.test", None)),
    "spf-softfail": ("alice@softfail.test", "softfail.test", [], False, "client.test",
                     ("softfail", "smtp.mailfrom", "alice@softfail.test"), [("none", None, None)],
                     ("none", "softfail.test", None)),
    "empty-sender-checks-the-helo-name": ("", "helo.test", [], False, "helo.test",
                                          ("pass", "smtp.helo", "helo.test"), [("none", None, None)],
                                          ("none", "helo.test", None)),
    "dkim-rsa-relaxed-dmarc-by-dkim": ("alice@spf-fail.test", "signed.test", [(b"rsa", b"relaxed")], False,
                                       "client.test", ("fail", "smtp.mailfrom", "alice@spf-fail.test"),
                                       [("pass", "signed.test", "rsa")], ("pass", "signed.test", None)),
    "dkim-ed25519-simple": ("alice@signed.test", "signed.test", [(b"ed", b"simple")], False, "client.test",
                            ("none", "smtp.mailfrom", "alice@signed.test"), [("pass", "signed.test", "ed")],
                            ("pass", "signed.test", None)),
    "two-signatures-in-order": ("alice@signed.test", "signed.test", [(b"rsa", b"relaxed"), (b"ed", b"simple")],
                                False, "client.test", ("none", "smtp.mailfrom", "alice@signed.test"),
                                [("pass", "signed.test", "ed"), ("pass", "signed.test", "rsa")],
                                ("pass", "signed.test", None)),
    "dkim-body-byte-changed": ("alice@signed.test", "signed.test", [(b"rsa", b"relaxed")], True, "client.test",
                               ("none", "smtp.mailfrom", "alice@signed.test"), [("fail", "signed.test", "rsa")],
                               ("fail", "signed.test", "reject")),
    "dkim-key-record-missing": ("alice@signed.test", "signed.test", [(b"gone", b"relaxed")], False, "client.test",
                                ("none", "smtp.mailfrom", "alice@signed.test"), [("permerror", "signed.test", "gone")],
                                ("fail", "signed.test", "reject")),
    "dmarc-p-none": ("alice@none.test", "none.test", [], False, "client.test",
                     ("none", "smtp.mailfrom", "alice@none.test"), [("none", None, None)],
                     ("fail", "none.test", "none")),
    "dmarc-subdomain-policy": ("alice@mail.parent.test", "mail.parent.test", [], False, "client.test",
                               ("none", "smtp.mailfrom", "alice@mail.parent.test"), [("none", None, None)],
                               ("fail", "mail.parent.test", "reject")),
    "dmarc-no-record": ("alice@nodmarc.test", "nodmarc.test", [], False, "client.test",
                        ("none", "smtp.mailfrom", "alice@nodmarc.test"), [("none", None, None)],
                        ("none", "nodmarc.test", None)),
}


def key_records(keys):
    """dkimpy's DNS stub: the key records the rig's DNS server holds."""
    records = {f"{kind}._domainkey.signed.test.".encode(): record.encode() for kind, (_, record) in keys.items()}
    return lambda name, timeout=5: records.get(name)


def dkimpy_verifies(delivered, index, keys):
    """dkimpy's own verdict on one signature (it raises on a body hash mismatch)."""
    try:
        return dkim.DKIM(delivered.encode()).verify(idx=index, dnsfunc=key_records(keys))
    except dkim.ValidationError:
        return False


@pytest.mark.parametrize("case", CASES)
def test_the_checks_results_reach_the_server_on_top_of_the_mail(site, keys, case):
    sender, from_domain, signatures, tamper, helo, spf, dkim_results, dmarc = CASES[case]
    start(site, "report")
    data = mail(from_domain)
    for selector, canonicalization in signatures:
        data = signed(data, keys, selector, canonicalization)
    if tamper:
        data = data.replace("the figures are attached", "the figures are attacked")
    assert send(site, sender, data, helo=helo) == [PROXY_250]
    delivered, found = delivered_results(site)
    [(spf_result, spf_properties, _)] = found["spf"]
    assert (spf_result, spf[1], spf_properties.get(spf[1])) == spf
    assert [(result, properties.get("header.d"), properties.get("header.s"))
            for result, properties, _ in found["dkim"]] == dkim_results
    [(dmarc_result, dmarc_properties, dmarc_text)] = found["dmarc"]
    assert (dmarc_result, dmarc_properties.get("header.from")) == dmarc[:2]
    if dmarc[2]:
        assert shows_policy(dmarc_text, dmarc[2]), dmarc_text
    # below the proxy's field the mail is the client's, and its signatures still verify
    [own] = results_fields(delivered)[:1]
    assert delivered == own + "\r\n" + data
    for index, (selector, _) in enumerate(reversed(signatures)):  # the last one signed is on top
        assert dkimpy_verifies(delivered, index, keys) == (not tamper and selector != b"gone"), index


# Points the checks add to the score: sender, From: domain, the points
# setting, the points. Without spamd the score is the checks' points alone.
POINTS = {
    "spf-fail": ("alice@spf-fail.test", "spf-fail.test", None, 2),
    "spf-softfail": ("alice@softfail.test", "softfail.test", None, 1),
    "dmarc-fail": ("alice@none.test", "none.test", None, 3),
    "spf-fail-and-dmarc-fail": ("alice@spf-fail.test", "none.test", None, 5),
    "set-by-the-operator": ("alice@spf-fail.test", "none.test", "spf_fail 7\ndmarc_fail 0", 7),
    "nothing-failed": ("alice@spf-pass.test", "spf-pass.test", None, 0),
}


@pytest.mark.parametrize("case", POINTS)
def test_failed_checks_add_their_points_to_the_score(site, case):
    sender, from_domain, points_setting, points = POINTS[case]
    site.write_policy("antispam", antispam(spamd=0, threshold=500))
    if points_setting:
        set_setting(site, "authentication_points", points_setting)
    start(site, "report")
    assert send(site, sender, mail(from_domain)) == [PROXY_250]
    [delivered] = site.domain_server.messages()
    assert re.search(r"^Subject: \[score: (-?\d+)\] Quarterly figures", delivered["data"], re.M).group(1) == str(points)


def test_a_clients_own_results_under_the_proxys_id_never_reach_the_server(site):
    forged = ("Authentication-Results: mx.site.test; dkim=pass header.d=forged.test\r\n"
              "authentication-results : MX.Site.Test; spf=pass\r\n\tsmtp.mailfrom=forged@forged.test\r\n"
              "X-Note: a\rAuthentication-Results: mx.site.test; dmarc=pass header.from=forged.test\r\n"
              ".Authentication-Results: mx.site.test; dmarc=pass policy.forged=1\r\n"
              "Authentication-Results: other.test; dkim=pass header.d=kept.test\r\n")
    start(site, "report")
    assert send(site, "alice@spf-pass.test", mail("spf-pass.test", extra_header=forged)) == [PROXY_250]
    data, found = delivered_results(site)
    assert found["spf"][0][0] == "pass" and found["dmarc"][0][0] == "pass"
    assert results_fields(data)[1:] == ["Authentication-Results: other.test; dkim=pass header.d=kept.test"]
    assert "forged" not in data


def test_a_dns_server_that_never_answers_gives_temperror_and_the_mail_goes_on(site, keys):
    site.blackhole([SILENT_RESOLVER])
    site.use_nameserver(SILENT_RESOLVER, options="attempts:3 timeout:30")  # the resolver alone would wait 90 s a query
    start(site, "report", authserv_id=None)
    data = signed(mail("signed.test"), keys, b"rsa")
    assert send(site, "alice@signed.test", data) == [PROXY_250]
    _, found = delivered_results(site, authserv_id=APPLIANCE_HOST)
    assert [result for result, _, _ in found["spf"] + found["dkim"] + found["dmarc"]] == ["temperror"] * 3


def test_without_the_setting_or_for_a_client_that_may_relay_nothing_changes(site, keys):
    data = signed(mail("signed.test"), keys, b"rsa")
    site.write_policy("antispam", antispam(spamd=0, threshold=500))
    for mode, source in ((None, LAN_CLIENT), ("off", LAN_CLIENT), ("report", LAN_CLIENT_2)):
        site.domain_server.stop()
        site.domain_server = site.start_server("198.18.2.25")
        if mode:
            start(site, mode)
        else:
            site.start_daemon(channels=(1, 2, 3))
        # spf-fail.test would add points were it checked
        assert send(site, "alice@spf-fail.test", data, source=source) == [PROXY_250]
        [delivered] = site.domain_server.messages()
        assert delivered["data"] == data.replace("Subject: Quarterly", "Subject: [score: 0] Quarterly"), mode
        assert results_fields(delivered["data"]) == []


# Under enforce: From: domain; what the client is told; held or not.
ENFORCED = {
    "p=reject": ("reject.test", "550 5.7.1 Unauthenticated mail from reject.test refused by its DMARC policy"),
    "sp=reject": ("mail.parent.test",
                  "550 5.7.1 Unauthenticated mail from mail.parent.test refused by its DMARC policy"),
    "p=quarantine": ("quar.test", PROXY_250),
    "p=none": ("none.test", PROXY_250),
}


def tool(rig, *arguments):
    return subprocess.run(rig.appliance_command([QUARANTINE_TOOL_PATH, *arguments]), capture_output=True, text=True,
                          timeout=120)


def held_copies(rig):
    return [os.path.join(folder, name) for folder, _, names in os.walk(rig.quarantine_path()) for name in names]


@pytest.mark.parametrize("case", ENFORCED)
def test_enforce_acts_on_the_from_domains_policy(site, case):
    from_domain, reply = ENFORCED[case]
    site.make_quarantine_root()
    in_appliance(site, "rm -rf /mailInfo/spool/MailScanner/quarantine-records")
    start(site, "enforce")
    assert send(site, f"alice@{from_domain}", mail(from_domain)) == [reply]
    if reply != PROXY_250:
        assert site.domain_server.messages() == []
        assert wait_for(lambda: "RSET" in site.domain_server.received())  # its transaction is reset
        assert "DATA" not in site.domain_server.received()
        assert held_copies(site) == []
    elif case == "p=quarantine":
        assert site.domain_server.messages() == []
        [held] = [json.loads(line) for line in tool(site, "list", "--kind", "dmarc", "--json").stdout.splitlines()]
        assert held["kind"] == "dmarc" and held["verdict"] == "dmarc fail (p=quarantine) quar.test"
        assert held["id"] in tool(site, "list", "--kind", "dmarc").stdout
        assert tool(site, "list", "--kind", "spam").stdout == ""
        with open(site.quarantine_path(held["id"]), newline="") as f:
            copy = f.read()
        assert copy.startswith(f"Authentication-Results: {AUTHSERV_ID};") and "dmarc=fail" in copy
        released = tool(site, "release", held["id"])
        assert released.returncode == 0, released.stderr
        [delivered] = site.domain_server.messages()
        assert delivered["rcpt_tos"] == ["user@example.test"] and "Subject: Quarterly figures" in delivered["data"]
    else:
        _, found = delivered_results(site)
        assert found["dmarc"][0][0] == "fail"
        assert held_copies(site) == []


def test_settings_that_are_wrong_are_said_at_start_and_the_safe_reading_used(site):
    set_setting(site, "authentication", "Enforce")
    set_setting(site, "authserv_id", "mx;dkim=pass")
    set_setting(site, "authentication_points", "spf_fail 500")
    started = site.start_daemon(channels=(1,))
    said = [line for line in started.splitlines() if line.startswith("tarnwick: /etc/tarnwick/")]
    assert len(said) == 3, started
    assert any('authentication holds "Enforce"' in line and 'read as "off"' in line for line in said)
    assert any('authserv_id holds "mx;dkim=pass"' in line and APPLIANCE_HOST in line for line in said)
    assert any('authentication_points line 1 "spf_fail 500"' in line for line in said)
    assert send(site, "alice@spf-fail.test", mail("reject.test")) == [PROXY_250]  # the checks are off
    [delivered] = site.domain_server.messages()
    assert results_fields(delivered["data"]) == []
