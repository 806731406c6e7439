"""Spam scoring of captured mail with the real spamd (the appliance's site
configuration, install/spamassassin/tarnwick.cf), the real bogofilter with a
word list trained here, the test clearinghouse and the sender call-back
against a real DNS server and SMTP server."""
import os
import random
import re

import pytest

from rig import SERVER_1, SERVER_2, SERVER_3, TRAINING_SPAM, Rig
from smtp_client import LineClient
from test_captured_mail import PROXY_250, PROXY_354, events_for, send, traces
from test_relay_dialogue import wait_for

GTUBE = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X"
VIRUS_CHECK_OFF = "1 0 x 1 0 0 0 1\n"


def antispam(spamd=1, bayes=0, sender=0, checksum=0, actions=1, threshold=5):
    """The antispam policy: scoring on, score tag on, the tests as chosen."""
    return f"1 1 {threshold} {actions} 1 {spamd} 0 {bayes} 0 {sender} {checksum}\nspam@example.test\n---spam---\n"


def mail(sender="Alice <alice@b.test>", subject="Quarterly figures", body="Hello Bob,\r\nthe figures are attached.\r\n"):
    return (f"From: {sender}\r\nTo: Bob <user@example.test>\r\nDate: Tue, 15 Dec 2026 06:00:00 +0000\r\n"
            f"Message-ID: <{random.randrange(10**9)}@b.test>\r\nSubject: {subject}\r\n\r\n{body}")


def send_from(rig, envelope_sender, data, recipient="user@example.test"):
    client = LineClient.connect(rig, SERVER_1)
    client.reply()
    client.command("EHLO client.test")
    assert client.command(f"MAIL FROM:<{envelope_sender}>") == ["250 OK"]
    assert client.command(f"RCPT TO:<{recipient}>") == ["250 OK"]
    assert client.command("DATA") == [PROXY_354]
    client.send_raw(data + ".\r\n")
    final = client.reply()
    client.command("QUIT")
    return final[0] if final else None


def delivered_subject(rig):
    [message] = rig.domain_server.messages()
    return re.search(r"^Subject: ([^\r\n]*)", message["data"], re.M).group(1)


def spamd_score(rig):
    """spamd's own score of the last mail, as the trace shows it."""
    [score] = [t.split()[-1] for t in traces(rig) if t.startswith("check_spam: score ")]
    return score


DNS = ("--mx-host=sender.test,mx.sender.test,10", f"--host-record=mx.sender.test,{SERVER_3}")
# Reported when spamd read the LAN client's relay with the reverse name client.lan.test.
RDNS_RULE = ("header RIG_RDNS_CLIENT_LAN X-Spam-Relays-Untrusted =~ /^\\[ ip=198\\.19\\.0\\.10 rdns=client\\.lan\\.test /\n"
             "score RIG_RDNS_CLIENT_LAN 0.001\n")


@pytest.fixture(scope="module")
def rig():
    r = Rig()
    try:
        r.start_spamd(RDNS_RULE)
        r.start_dns(*DNS)
        yield r
    finally:
        r.close()


@pytest.fixture
def site(rig):
    rig.stop_daemon()
    rig.stop_servers()
    rig.stop_clearinghouse()
    rig.clear_policy()
    for name in os.listdir(rig.path("database")):
        os.unlink(rig.path("database", name))
    rig.write_policy("smtp_relay_domain", "example.test 198.18.2.25\n")
    rig.write_policy("antivirus", VIRUS_CHECK_OFF)
    rig.write_policy("antispam", antispam())
    rig.server = rig.start_server(SERVER_1)
    rig.domain_server = rig.start_server(SERVER_2)
    rig.sender_server = rig.start_server(SERVER_3, "--refuse", "refused@sender.test=550")
    rig.events = rig.start_event_reader()
    yield rig
    rig.events.stop()
    rig.stop_daemon()
    rig.stop_servers()


def test_gtube_mail_is_spam_tagged_and_reported(site):
    site.start_daemon(channels=(1, 2, 3))
    assert send(site, "user@example.test", mail(body=GTUBE + "\r\n")) == (PROXY_354, PROXY_250)
    score = int(float(spamd_score(site)))
    assert score >= 1000
    assert delivered_subject(site) == f"---spam--- [score: {score}] Quarterly figures"
    assert any(t.startswith("check_spam rule: ") and "GTUBE" in t for t in traces(site))
    assert events_for(site) == ["Orvik Say(EMAIL): ADDITION_ITEM 0 user@example.test 3 0"]


def test_white_listed_sender_is_normal_mail_with_score_minus_100(site):
    site.start_daemon(channels=(1, 2, 3))
    final = send_from(site, "friend@trusted.test", mail(sender="Friend <friend@trusted.test>", body=GTUBE + "\r\n"))
    assert final == PROXY_250
    assert delivered_subject(site) == "[score: -100] Quarterly figures"
    assert events_for(site) == ["Orvik Say(EMAIL): ADDITION_ITEM 0 user@example.test 2 0"]


def test_black_listed_sender_is_spam_with_score_100(site):
    site.start_daemon(channels=(1, 2, 3))
    assert send_from(site, "spammer@junk.test", mail(sender="Spammer <spammer@junk.test>")) == PROXY_250
    assert delivered_subject(site) == "---spam--- [score: 100] Quarterly figures"
    assert events_for(site) == ["Orvik Say(EMAIL): ADDITION_ITEM 0 user@example.test 3 0"]


def test_local_rule_decides_verdict_actions_forward_and_training(site):
    # rule 17 on the sender: spam, forward to admin@example.test, train
    site.write_policy("spam_rule", " ".join(["17", "FROM", "x", "x", "0", "3", "admin@example.test"] + ["x"] * 61 + ["1"]) + "\n")
    site.start_daemon(channels=(1, 2, 3))
    assert send_from(site, "sender@example.org", mail()) == PROXY_250
    assert wait_for(lambda: site.domain_server.messages())
    [forwarded] = site.domain_server.messages()
    assert forwarded["rcpt_tos"] == ["admin@example.test"]  # forwarded only, not delivered
    assert "Subject: <To: user> ---spam--- [score: 100] Quarterly figures\r\n" in forwarded["data"]
    [copy] = os.listdir(site.path("mailInfo", TRAINING_SPAM))
    assert len(copy) == 18
    assert events_for(site) == ["Orvik Say(EMAIL): ADDITION_ITEM 0 user@example.test 3 0"]


def words(seed, vocabulary, count=60):
    chooser = random.Random(seed)
    return " ".join(chooser.choice(vocabulary) for _ in range(count))


SPAM_WORDS = ["viagra", "casino", "winner", "lottery", "bitcoin", "discount", "pharmacy", "jackpot", "prize", "loans"]
HAM_WORDS = ["meeting", "agenda", "minutes", "quarterly", "figures", "project", "schedule", "review", "budget", "team"]


def training_mails(count, vocabulary, offset):
    return [mail(subject=words(offset + n, vocabulary, 4), body=words(offset + n + 1000, vocabulary) + "\r\n")
            for n in range(count)]


@pytest.mark.parametrize("trained, spammy, good", [(200, "17", "-4"), (150, "0", "0")], ids=["ready", "not-ready"])
def test_bayes_contribution_against_a_trained_word_list(site, trained, spammy, good):
    site.train_bayes(training_mails(trained, SPAM_WORDS, 0), training_mails(trained, HAM_WORDS, 5000))
    site.write_policy("antispam", antispam(spamd=0, bayes=1))
    site.start_daemon(channels=(1, 2, 3))
    for body_words, expected in ((SPAM_WORDS, spammy), (HAM_WORDS, good)):
        site.domain_server.stop()
        site.domain_server = site.start_server(SERVER_2)
        text = mail(subject="hello", body=words(99, body_words) + "\r\n")
        assert send(site, "user@example.test", text) == (PROXY_354, PROXY_250)
        tag = "---spam--- " if int(expected) >= 5 else ""
        assert delivered_subject(site) == f"{tag}[score: {expected}] hello"
    ran = any(t.startswith("bayes /usr/sbin/bogofilter -d /database -v < ") for t in traces(site))
    assert ran == (trained >= 200)


def test_without_spamd_the_mail_is_normal_with_score_0(site):
    site.stop_spamd()
    try:
        site.start_daemon(channels=(1, 2, 3))
        assert send(site, "user@example.test", mail(body=GTUBE + "\r\n")) == (PROXY_354, PROXY_250)
        assert delivered_subject(site) == "[score: 0] Quarterly figures"
        assert "check_spam: connect spamd fails\n" in traces(site)
        assert events_for(site) == ["Orvik Say(EMAIL): ADDITION_ITEM 0 user@example.test 2 0"]
    finally:
        site.start_spamd()


def test_clearinghouse_hit_adds_20_and_no_probe_is_made(site):
    site.start_clearinghouse("*")
    site.write_policy("antispam", antispam(sender=1, checksum=1, threshold=500))
    site.start_daemon(channels=(1, 2, 3))
    assert send_from(site, "refused@sender.test", mail()) == PROXY_250
    score = int(float(spamd_score(site)))
    assert delivered_subject(site) == f"[score: {score + 20}] Quarterly figures"
    [(body, fuzzy1, fuzzy2)] = site.clearinghouse_queries()
    assert re.fullmatch("[0-9a-f]{32}", body)
    assert "ret: 1\n" in traces(site)
    assert site.sender_server.received() == ""  # the mail had its 20 points: no call-back


def test_refused_sender_adds_15(site):
    site.start_clearinghouse()  # calls nothing bulk
    site.write_policy("antispam", antispam(sender=1, checksum=1, threshold=500))
    site.start_daemon(channels=(1, 2, 3))
    assert send_from(site, "refused@sender.test", mail()) == PROXY_250
    raw = spamd_score(site)
    assert delivered_subject(site) == f"[score: {int(float(raw)) + 15}] Quarterly figures"
    assert f"sender account fails score: {raw}+15" in traces(site)
    assert "RCPT TO:<refused@sender.test>" in site.sender_server.received()


def subjects(rig):
    return [re.search(r"^Subject: ([^\r\n]*)", m["data"], re.M).group(1) for m in rig.domain_server.messages()]


def probes_of(rig, sender):
    return rig.sender_server.received().count(f"RCPT TO:<{sender}>")


def test_one_probe_per_sender_for_all_its_mails_and_their_scores_as_if_each_was_probed(site):
    site.start_clearinghouse()  # calls nothing bulk
    site.write_policy("antispam", antispam(sender=1, checksum=1, threshold=500))
    site.start_daemon(channels=(1, 2, 3))
    for _ in range(4):  # four connections within a minute
        assert send_from(site, "refused@sender.test", mail()) == PROXY_250
    assert send_from(site, "alice@sender.test", mail()) == PROXY_250
    assert probes_of(site, "refused@sender.test") == 1
    assert probes_of(site, "alice@sender.test") == 1  # another sender: its own probe
    raw = [t.split("check_spam: score ")[1] for t in traces(site) if t.startswith("check_spam: score ")]
    assert subjects(site) == [f"[score: {int(float(score)) + (15 if n < 4 else 0)}] Quarterly figures"
                              for n, score in enumerate(raw)]
    cached = [t for t in traces(site) if t.endswith("from the cache")]
    assert cached == ["checkSenderAccount: refused@sender.test refused, from the cache"] * 3


@pytest.mark.parametrize("refusal", ["550", "503"])
def test_a_probe_whose_mail_was_not_taken_leaves_no_word_on_the_sender(site, refusal):
    # The victim's server takes no mail from poison@example.test; whoever sends
    # a mail in the victim's name to that recipient makes the probe's MAIL fail,
    # and its RCPT then gets the server's "503 need MAIL".
    site.sender_server.stop()
    site.sender_server = site.start_server(SERVER_3, "--refuse-sender", f"poison@example.test={refusal}")
    site.start_clearinghouse()  # calls nothing bulk
    site.write_policy("antispam", antispam(sender=1, checksum=1, threshold=500))
    site.start_daemon(channels=(1, 2, 3))
    assert send_from(site, "victim@sender.test", mail(), recipient="poison@example.test") == PROXY_250
    said = "".join(event.get("out", "") for event in site.sender_server.events())
    assert f"{refusal} <poison@example.test>" in said and "503 Error: need MAIL command" in said
    assert send_from(site, "victim@sender.test", mail()) == PROXY_250
    assert probes_of(site, "victim@sender.test") == 2  # nothing was kept: the victim's own mail was probed
    assert [t for t in traces(site) if t.endswith("from the cache")] == []
    raw = [t.split("check_spam: score ")[1] for t in traces(site) if t.startswith("check_spam: score ")]
    # the mail whose probe got no answer has its 15 points; the victim's own mail none
    assert subjects(site) == [f"[score: {int(float(raw[0])) + 15}] Quarterly figures",
                              f"[score: {int(float(raw[1]))}] Quarterly figures"]


def test_a_domains_server_gets_a_few_probes_a_minute(site):
    site.write_policy("antispam", antispam(sender=1, threshold=500))
    site.start_daemon(channels=(1, 2, 3))
    senders = [f"user{n}@sender.test" for n in range(5)]
    for sender in senders:
        assert send_from(site, sender, mail()) == PROXY_250
    assert sum(probes_of(site, sender) for sender in senders) == 3
    assert len([t for t in traces(site) if "not probed: its domain's server had 3 probes this minute" in t]) == 2
    assert all(subject.startswith("[score: ") for subject in subjects(site))


def spamd_rules(rig):
    """The rules spamd reported for the last mail (no trace when none fired)."""
    assert any(t.startswith("check_spam: score ") for t in traces(rig))
    listed = [t.split("check_spam rule: ", 1)[1] for t in traces(rig) if t.startswith("check_spam rule: ")]
    return listed[-1].split(",") if listed else []


REVERSE_NAMES = {
    # dnsmasq's records beside the module's; what the Received line names; whether spamd sees no reverse name
    "forward-confirmed": (["--host-record=client.lan.test,198.19.0.10"], "client.lan.test", False),
    "no-reverse-name": ([], None, True),
    "name-not-mapping-back": (["--ptr-record=10.0.19.198.in-addr.arpa,liar.lan.test",
                               "--host-record=liar.lan.test,198.19.0.11"], None, True),
}


@pytest.mark.parametrize("case", REVERSE_NAMES)
def test_the_received_line_names_the_client_as_spamd_reads_it(site, case):
    records, name, rdns_none = REVERSE_NAMES[case]
    site.start_dns(*DNS, "--local=/19.198.in-addr.arpa/", *records)
    try:
        site.start_daemon(channels=(1, 2, 3))
        assert send(site, "user@example.test", mail()) == (PROXY_354, PROXY_250)
        asked = site.dns_queries()
    finally:
        site.start_dns(*DNS)
    rules = spamd_rules(site)
    assert ("RDNS_NONE" in rules) == rdns_none
    assert ("RIG_RDNS_CLIENT_LAN" in rules) == (name is not None)
    assert f"reverse name of 198.19.0.10: {name or 'none confirmed'}" in traces(site)
    assert ("PTR", "10.0.19.198.in-addr.arpa") in asked
    [delivered] = site.domain_server.messages()
    assert "Received: from" not in delivered["data"]  # the line is spamd's alone
