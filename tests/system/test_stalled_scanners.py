"""One stalled scanner at a time (clamd stopped, spamd that never answers or
trickles, bogofilter that hangs): the client has its final reply in time,
the mail goes on unscanned (or is refused for a later try where the operator
asks for that), and the session ends. Each case waits for its step's bound."""
import contextlib
import os
import signal
import subprocess

import pytest

from sites import relay_domain_site, rig_with
from stalls import UNSCANNED_DEFERRED, answered_in_time
from test_captured_mail import EICAR, PROXY_250, events_for, message, traced
from test_spam_scoring import HAM_WORDS, SPAM_WORDS, VIRUS_CHECK_OFF, antispam, training_mails

CLAMDSCAN_SECONDS = 120
SPAMD_EXCHANGE_SECONDS = 90
BOGOFILTER_SECONDS = 30

pytestmark = pytest.mark.stall


@pytest.fixture(scope="module")
def rig():
    yield from rig_with(clamd=True)


@pytest.fixture
def site(rig):
    with relay_domain_site(rig) as site:
        yield site
    in_appliance(rig, "rm -f /etc/tarnwick/unscanned_mail")


def in_appliance(rig, script):
    subprocess.run(rig.appliance_command(["sh", "-c", script]), check=True)


@contextlib.contextmanager
def clamd_stopped(rig):
    os.killpg(rig.clamd.pid, signal.SIGSTOP)
    try:
        yield
    finally:
        os.killpg(rig.clamd.pid, signal.SIGCONT)


@pytest.mark.parametrize("setting", [None, "defer"], ids=["passed-on", "deferred"])
def test_stopped_clamd(site, setting):
    site.write_policy("antispam", antispam(spamd=0))
    if setting:
        in_appliance(site, f"mkdir -p /etc/tarnwick && echo {setting} > /etc/tarnwick/unscanned_mail")
    site.start_daemon(channels=(1, 2, 3))
    with clamd_stopped(site):
        reply = answered_in_time(site, message(body=EICAR + "\r\n"), CLAMDSCAN_SECONDS)
    assert traced(site, "virus check failed: /usr/local/bin/clamdscan timed out")
    if setting:
        assert reply == [UNSCANNED_DEFERRED]
        assert site.domain_server.messages() == []
    else:
        # as when no virus scanner runs: the mail goes on as clean
        assert reply == [PROXY_250]
        assert len(site.domain_server.messages()) == 1
        assert events_for(site) == ["Orvik Say(EMAIL): ADDITION_ITEM 0 user@example.test 2 2"]


@pytest.mark.parametrize("mode", ["silent", "after-status", "trickle"])
def test_stalled_spamd(site, mode):
    site.start_stalling_spamd(mode)
    try:
        site.write_policy("antivirus", VIRUS_CHECK_OFF)
        site.write_policy("antispam", antispam())
        site.start_daemon(channels=(1, 2, 3))
        assert answered_in_time(site, message(), SPAMD_EXCHANGE_SECONDS) == [PROXY_250]
    finally:
        site.stop_spamd()
    assert traced(site, "spam check failed: no answer from spamd")
    [delivered] = site.domain_server.messages()
    assert "Subject: [score: 0] Quarterly figures" in delivered["data"]  # no verdict: a normal mail
    assert events_for(site) == ["Orvik Say(EMAIL): ADDITION_ITEM 0 user@example.test 2 0"]


def test_hanging_bogofilter(site):
    site.train_bayes(training_mails(200, SPAM_WORDS, 0), training_mails(200, HAM_WORDS, 5000))
    # the real bogofilter, stopped as it starts
    in_appliance(site, "mv /usr/sbin/bogofilter /usr/sbin/bogofilter.real && "
                       "printf '#!/bin/sh\\nkill -STOP $$\\nexec /usr/bin/bogofilter \"$@\"\\n' > /usr/sbin/bogofilter && "
                       "chmod 755 /usr/sbin/bogofilter")
    try:
        site.write_policy("antivirus", VIRUS_CHECK_OFF)
        site.write_policy("antispam", antispam(spamd=0, bayes=1))
        site.start_daemon(channels=(1, 2, 3))
        assert answered_in_time(site, message(), BOGOFILTER_SECONDS) == [PROXY_250]
    finally:
        in_appliance(site, "mv /usr/sbin/bogofilter.real /usr/sbin/bogofilter")
        for name in os.listdir(site.path("database")):
            os.unlink(site.path("database", name))
    assert traced(site, "bayes check failed: /usr/sbin/bogofilter timed out")
    assert len(site.domain_server.messages()) == 1
