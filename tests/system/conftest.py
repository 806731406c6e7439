import glob
import os
import shutil
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from certificates import make_certificate  # noqa: E402
from rig import SERVER_1, Rig, run_tag  # noqa: E402

TEST_USER = "tester:secret"


# What a run of the tests makes outside its own folders, named by the run, all
# of it removed again. Another run on the same machine (a second clone, the
# demo) makes folders of its own name, which this run does not count.
def leftovers():
    tag = run_tag()
    return {path for pattern in (f"/dev/shm/rig-{tag}-*", f"/tmp/tarnwick-test-cert-{tag}-*")
            for path in glob.glob(pattern)}


def pytest_sessionstart(session):
    session.config.leftovers_before = leftovers()


def pytest_sessionfinish(session, exitstatus):
    """The whole run leaves nothing behind (checked once, by the process that ran or shared out the tests)."""
    if hasattr(session.config, "workerinput"):
        return
    left = sorted(leftovers() - session.config.leftovers_before)
    if left:
        print(f"\nthe tests left behind: {', '.join(left)}")
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


def pytest_configure(config):
    if not hasattr(config, "workerinput"):  # the workers inherit the run's name
        os.environ.setdefault("TARNWICK_TEST_RUN", str(os.getpid()))
    config.addinivalue_line("markers", "slow: takes minutes (the 180 s line time-out)")
    config.addinivalue_line("markers", "stall: waits for the bound of a stalled peer's step (a minute or more)")


@pytest.fixture(scope="session")
def certificates():
    """A folder for the session's certificates, removed at its end."""
    folder = tempfile.mkdtemp(prefix=f"tarnwick-test-cert-{run_tag()}-")
    try:
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="session")
def certificate(certificates):
    """A self-signed certificate, so that the real server offers STARTTLS: "CERT:KEY"."""
    return ":".join(make_certificate(certificates, "mx.test"))


@pytest.fixture(scope="module")
def rig():
    r = Rig()
    yield r
    r.close()


@pytest.fixture
def appliance(rig, certificate):
    """A rig with empty policy, the daemon restarted, and the real server on SERVER_1 with
    PIPELINING, SIZE, STARTTLS, 8BITMIME, DSN, CHUNKING and AUTH."""
    rig.stop_daemon()
    rig.stop_servers()
    rig.clear_policy()
    rig.server = rig.start_server(SERVER_1, "--extensions", "--tls", certificate, "--user", TEST_USER)
    rig.start_daemon()
    yield rig
    rig.stop_daemon()
    rig.stop_servers()
    assert rig.sanitizer_reports() == []


@pytest.fixture(autouse=True)
def no_sanitizer_reports(request):
    """Every test fails on a sanitizer report from the daemon or its children."""
    yield
    if "rig" in request.fixturenames:
        r = request.getfixturevalue("rig")
        reports = r.sanitizer_reports()
        for name in os.listdir(r.path("varlog")):
            if name.startswith("sanitizer"):
                os.unlink(r.path("varlog", name))
        assert reports == []
