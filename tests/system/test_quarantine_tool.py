"""tarnwick-quarantine against the unmodified daemon's quarantine: the held
mails listed with their envelopes, released whole to the relay domain's real
server, once, and not counted as released when the server refuses; and the
tool run as root on trees where the service account (a session a hostile
mail took over) and another local user planted envelopes and links."""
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
    # bounded: a tool that waits on a pipe planted as a copy fails the test instead of hanging it
    return subprocess.run(rig.appliance_command([QUARANTINE_TOOL_PATH, *arguments]), capture_output=True, text=True,
                          timeout=120)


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
        for folder in ("20200101", "20200101/virus"):  # the sessions' folders
            os.chown(os.path.join(root, folder), site.service_id, site.service_id)
    expired = tool(site, "expire", "--days", "30")
    assert expired.returncode == 0 and expired.stdout.count("20200101") == 2
    assert not os.path.exists(site.quarantine_path("20200101"))
    assert [json.loads(line)["id"] for line in tool(site, "list", "--json").stdout.splitlines()] == [held["id"]]
    assert tool(site, "expire", "--days", "soon").returncode != 0


# ----- the attacker's side: the trees are written by others than root -----
RECORDS = "/mailInfo/spool/MailScanner/quarantine-records"
COPIES = "/mailInfo/spool/MailScanner/quarantine"
SECRET = "root-only secret 7f3a"


def as_user(rig, user, script):
    """A shell script run inside the appliance as the service account or as nobody."""
    group = {"nobody": "nogroup"}.get(user, user)
    run = subprocess.run(rig.appliance_command(["setpriv", f"--reuid={user}", f"--regid={group}", "--clear-groups",
                                                "sh", "-ec", script]), capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    return run


def as_root(rig, script):
    subprocess.run(rig.appliance_command(["sh", "-ec", script]), check=True)


def outside_the_trees(rig):
    """Every file and folder of the appliance's own root (its upper layer:
    whatever was written, made or chmod-ed there), as it stands."""
    seen = {}
    for top in ("etc", "usr", "root"):
        for folder, dirs, files in os.walk(rig.path("upper", top)):
            for name in [""] + dirs + files:
                status = os.lstat(os.path.join(folder, name))
                seen[os.path.join(folder, name)] = (status.st_mode, status.st_uid, status.st_size, status.st_mtime_ns)
    return seen


@pytest.fixture
def targets(site):
    """What root owns outside the trees: a root-only file, a root-only folder,
    and a folder holding a file of a held mail's name; and a digest sender."""
    as_root(site, "mkdir -p -m 0700 /etc/tarnwick/private /usr/local/sbin /etc/cron.d\n"
                  f"echo '{SECRET}' > /etc/tarnwick/private/secret; chmod 0600 /etc/tarnwick/private/secret\n"
                  "mkdir -p -m 0755 /etc/tarnwick/victims; echo postmaster@example.test > /etc/tarnwick/digest")
    yield
    as_root(site, "rm -rf /etc/tarnwick/private /etc/tarnwick/victims /etc/tarnwick/digest")


def envelope(place, **words):
    day, kind, name = place.split("/")
    fields = {"id": place, "kind": kind, "date": day, "sender": "alice@b.test", "recipient": "bob@example.test",
              "subject": "* * * * * root touch /tmp/owned", "verdict": "x", **words}
    return "".join(f"{key}: {value}\n" for key, value in fields.items())


# Envelopes a session could write: kinds and ids that point out of the trees.
FORGED = [
    ("20270101/virus/AAAAAAAAAA", {"kind": "../../../../../etc/cron.d"}),
    ("20270101/virus/BBBBBBBBBB", {"kind": "/usr/local/sbin"}),
    ("20270101/virus/CCCCCCCCCC", {"kind": "../../../../../etc/tarnwick/private"}),
    ("20270101/virus/DDDDDDDDDD", {"id": "../../../../../etc/cron.d/CRONCRONAA"}),
    ("20270101/virus/EEEEEEEEEE", {"id": "20270101/virus/../../../../../../etc/tarnwick/private/x"}),
    ("20270101/virus/FFFFFFFFFF", {"id": "20270101/spam/FFFFFFFFFF", "kind": "spam"}),  # another place
    ("20270101/virus/GGGGGGGGGG", {"date": "../../etc"}),
]


def test_forged_envelopes_are_refused_by_every_command_and_nothing_outside_changes(site, targets):
    start(site)
    held = hold_a_virus(site)
    as_user(site, "tarnwick", "".join(
        f"mkdir -p {RECORDS}/20270101/virus {COPIES}/20270101/virus\n"
        f"printf '%s' '{envelope(place, **words)}' > {RECORDS}/{place}\n"
        f"cp {COPIES}/{held['id']} {COPIES}/{place}\n" for place, words in FORGED))
    before = outside_the_trees(site)
    listed = tool(site, "list")
    assert listed.returncode == 1 and listed.stdout.count("\n") == 1 and held["id"] in listed.stdout
    for place, _ in FORGED:
        assert f"skipped {RECORDS}/{place}: envelope {place}: " in listed.stderr
        for command in ("show", "release", "learn-ham"):
            run = tool(site, command, place)
            assert run.returncode == 1 and f"tarnwick-quarantine: envelope {place}: " in run.stderr, (command, run)
    assert "kind \"../../../../../etc/cron.d\" is not its id's (virus)" in listed.stderr
    assert "names another place (20270101/spam/FFFFFFFFFF): not used" in listed.stderr
    digest = tool(site, "digest")
    assert digest.returncode == 1 and "skipped" in digest.stderr
    sent = site.domain_server.messages()
    assert len(sent) == len(RECIPIENTS)
    assert all(held["id"] in mail["data"] and "20270101" not in mail["data"] for mail in sent)  # the real one alone
    assert tool(site, "expire").returncode == 0
    for odd in ("../../../etc/passwd", "20270101/../../../etc/passwd", "20270101/virus/AAAAAAAAAA/..",
                "20270101//AAAAAAAAAA", "2027010a/virus/AAAAAAAAAA", "20270101/Virus/AAAAAAAAAA"):
        for command in ("show", "release", "delete"):
            run = tool(site, command, odd)
            assert run.returncode == 1 and "not a mail's id (DAY/KIND/NAME)" in run.stderr, (command, odd, run)
    for place, _ in FORGED:
        assert tool(site, "delete", place).returncode == 0  # the entries at their places, nothing they name
    assert outside_the_trees(site) == before
    assert tool(site, "list").returncode == 0


@pytest.mark.parametrize("user", ["tarnwick", "nobody"])
def test_links_planted_in_the_trees_are_never_followed(site, targets, user):
    start(site)
    held = hold_a_virus(site)
    day, kind, name = held["id"].split("/")
    as_root(site, f"echo victim > /etc/tarnwick/victims/{name}")
    # the copy becomes a link to a root-only file
    as_user(site, user, f"rm {COPIES}/{held['id']}; ln -s /etc/tarnwick/private/secret {COPIES}/{held['id']}")
    before = outside_the_trees(site)
    for command in ("show", "release", "learn-spam"):
        run = tool(site, command, held["id"])
        assert run.returncode == 1 and SECRET not in run.stdout + run.stderr, (command, run)
        assert f"copy {COPIES}/{held['id']}: not a plain file in plain folders (a link or other): not read" in run.stderr
    assert site.domain_server.messages() == []
    # or a pipe that nobody writes
    as_user(site, user, f"rm {COPIES}/{held['id']}; mkfifo -m 0666 {COPIES}/{held['id']}")
    assert tool(site, "release", held["id"]).returncode == 1 and site.domain_server.messages() == []
    # the kind folder becomes a link to a folder of root's
    as_user(site, user, f"mv {COPIES}/{day}/{kind} {COPIES}/{day}/moved; ln -s /etc/tarnwick/victims {COPIES}/{day}/{kind}")
    assert tool(site, "release", held["id"]).returncode == 1
    deleted = tool(site, "delete", held["id"])
    assert deleted.returncode == 1 and "is not a plain folder" in deleted.stderr
    # an old day whose kind folder is a link: the link goes, not what it names
    as_user(site, "tarnwick", f"mkdir -m 0777 {COPIES}/20200101")
    as_user(site, user, f"ln -s /etc/tarnwick/victims {COPIES}/20200101/virus")
    expired = tool(site, "expire")
    assert expired.returncode == 0 and f"removed {COPIES}/20200101" in expired.stdout
    assert not os.path.lexists(site.quarantine_path("20200101"))
    assert outside_the_trees(site) == before
    if user == "tarnwick":  # the envelopes' tree is the service account's alone
        as_user(site, user, f"rm {RECORDS}/{held['id']}; ln -s /etc/tarnwick/private/secret {RECORDS}/{held['id']}")
        shown = tool(site, "show", held["id"])
        assert shown.returncode == 1 and SECRET not in shown.stdout + shown.stderr
        assert "not a plain file (a link, a folder or other): not read" in shown.stderr
        as_user(site, user, f"rm {RECORDS}/{held['id']}; mv {RECORDS}/{day}/{kind} {RECORDS}/{day}/moved; "
                            f"ln -s /etc/tarnwick/victims {RECORDS}/{day}/{kind}")
        assert tool(site, "delete", held["id"]).returncode == 1
        assert tool(site, "list").returncode == 1
    assert outside_the_trees(site) == before
