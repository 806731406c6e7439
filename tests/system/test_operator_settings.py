"""The operator's one-word settings in /etc/tarnwick: a word that is not one
of the setting's words is said at start, on standard error and on channel 1
(naming the file, the word and the reading used), and the safe reading is
used: a mail whose virus check failed is deferred, not delivered, when
unscanned_mail holds a word that is neither "deliver" nor "defer"."""
import subprocess

import pytest

from rig import LAN_CLIENT
from sites import relay_domain_site, rig_with
from stalls import UNSCANNED_DEFERRED
from test_captured_mail import EICAR, traced, message
from test_mail_log import one_mail

SETTINGS = ["/etc/tarnwick/unscanned_mail", "/etc/tarnwick/verdict_marks", "/etc/tarnwick/transparent",
            "/etc/tarnwick/tls"]
WRONG_WORDS = {
    # file, word, the reading used
    "unscanned_mail": ("/etc/tarnwick/unscanned_mail", "defers", "defer"),
    "unscanned_mail-capitals": ("/etc/tarnwick/unscanned_mail", "DEFER", "defer"),
    "verdict_marks": ("/etc/tarnwick/verdict_marks", "headers", "subject"),
    "transparent": ("/etc/tarnwick/transparent", "yes", "off"),
    "tls-server": ("/etc/tarnwick/tls/server", "opportunistc", "opportunistic"),
    "tls-outbound": ("/etc/tarnwick/tls/outbound", "passthru", "terminate"),
}


@pytest.fixture(scope="module")
def rig():
    yield from rig_with(clamd=True)


@pytest.fixture
def site(rig):
    with relay_domain_site(rig) as site:
        yield site
    in_appliance(rig, "rm -rf " + " ".join(SETTINGS))


def in_appliance(rig, script):
    subprocess.run(rig.appliance_command(["sh", "-c", script]), check=True)


def write_setting(rig, path, word):
    in_appliance(rig, f"mkdir -p -m 0700 /etc/tarnwick/tls && echo {word} > {path}")


@pytest.mark.parametrize("case", WRONG_WORDS)
def test_a_wrong_word_is_said_at_start_with_the_reading_used(site, case):
    path, word, reading = WRONG_WORDS[case]
    write_setting(site, path, word)
    started = site.start_daemon(channels=(1,))
    said = f'{path} holds "{word}", which is not '
    [line] = [line for line in started.splitlines() if said in line]
    assert line.startswith("tarnwick: ") and f': read as "{reading}" (' in line
    assert traced(site, line[len("tarnwick: "):])


@pytest.mark.parametrize("word", ["defers", "DEFER"])
def test_a_wrong_unscanned_mail_word_defers_a_mail_whose_virus_check_failed(site, word):
    write_setting(site, "/etc/tarnwick/unscanned_mail", word)
    site.stop_clamd()  # the virus check fails at once
    try:
        started = site.start_daemon(channels=(1, 3))
        assert f'/etc/tarnwick/unscanned_mail holds "{word}"' in started
        assert one_mail(site, LAN_CLIENT, "user@example.test", message(body=EICAR + "\r\n")) == [UNSCANNED_DEFERRED]
    finally:
        site.start_clamd()
    assert traced(site, "virus check failed: /usr/local/bin/clamdscan reported an error")
    assert site.domain_server.messages() == []
