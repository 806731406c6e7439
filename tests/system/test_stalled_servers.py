"""One stalled server at a time (exchangers that never answer, a sender's
server that never greets or answers each line late, the domain's server
silent after its 354): the client has its final reply in time, the mail is
delivered at most once, and the session ends. Each case waits for its
step's bound."""
import pytest

from rig import SERVER_1, SERVER_2, SERVER_3
from sites import relay_domain_site, rig_with
from stalls import UNCONFIRMED, answered_in_time
from test_captured_mail import PROXY_250, events_for, message, traces
from test_relay_dialogue import wait_for
from test_reply_reading import FORWARD_FAILED
from test_spam_scoring import VIRUS_CHECK_OFF, antispam

SENDER_CHECK_SECONDS = 60
FORWARD_SECONDS = 90
DISPATCH_BUDGET_SECONDS = 240
EXCHANGERS = 60
SILENT = [f"198.18.9.{n}" for n in range(1, EXCHANGERS + 1)]

pytestmark = pytest.mark.stall


RECORDS = ([f"--mx-host=many.test,mx{n}.many.test,{n}" for n in range(1, EXCHANGERS + 1)]
           + [f"--host-record=mx{n}.many.test,{address}" for n, address in enumerate(SILENT, 1)]
           + ["--mx-host=slow.test,mx.slow.test,10", f"--host-record=mx.slow.test,{SERVER_3}"])


@pytest.fixture(scope="module")
def rig():
    for r in rig_with(spamd=True, dns=RECORDS):
        r.blackhole(SILENT)
        yield r


@pytest.fixture
def site(rig):
    policies = (("antivirus", VIRUS_CHECK_OFF), ("antispam", antispam(sender=1, threshold=500)))
    with relay_domain_site(rig, policies, servers=False) as site:
        yield site


def start(rig, domain_server=(), sender_server=None):
    rig.server = rig.start_server(SERVER_1)
    rig.domain_server = rig.start_server(SERVER_2, *domain_server)
    if sender_server is not None:
        rig.sender_server = rig.start_server(SERVER_3, *sender_server)
    rig.start_daemon(channels=(1, 2, 3))


def test_exchangers_that_never_answer_the_call_back(site):
    start(site)
    assert answered_in_time(site, message(), SENDER_CHECK_SECONDS, sender="alice@many.test") == [PROXY_250]
    assert wait_for(lambda: any(t.startswith("virus: ") for t in traces(site)))
    tried = [t for t in traces(site) if t.startswith("forward server ip: 198.18.9.")]
    assert 1 <= len(tried) <= 10
    assert len(site.domain_server.messages()) == 1


def test_exchangers_that_never_answer_a_forward(site):
    site.write_policy("antispam", antispam(spamd=1, actions=2, threshold=0).replace(
        "spam@example.test", "admin@many.test"))
    start(site)
    assert answered_in_time(site, message(), FORWARD_SECONDS) == [FORWARD_FAILED]
    assert site.domain_server.messages() == []


@pytest.mark.parametrize("options", [["--greeting-delay", "1000"], ["--delay", "100"]],
                         ids=["never-greets", "each-line-late"])
def test_a_stalling_sender_server(site, options):
    start(site, sender_server=options)
    assert answered_in_time(site, message(), SENDER_CHECK_SECONDS, sender="bob@slow.test") == [PROXY_250]
    assert wait_for(lambda: any(t.startswith("sender account fails score: ") for t in traces(site)))  # the call-back failed
    assert len(site.domain_server.messages()) == 1
    assert events_for(site) == ["Orvik Say(EMAIL): ADDITION_ITEM 0 user@example.test 2 0"]


def test_domain_server_silent_after_its_354(site):
    start(site, domain_server=["--silent-after-data"])
    # the server may or may not keep the mail: the client keeps it and tries again later
    assert answered_in_time(site, message(), DISPATCH_BUDGET_SECONDS) == [UNCONFIRMED]
    assert len(site.domain_server.messages()) == 1  # delivered at most once
    assert site.spool_files() == []
