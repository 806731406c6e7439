"""Mail of the sizes a site really gets: attachments of megabytes captured,
virus-checked by the real clamd with the scan sizes the installation ships,
and delivered whole; with the built-in sizes (no scan_size file) the same
mails go on unscanned, as the guide says."""
import os
import signal
import threading

import pytest

from attachments import MIB, mail_with_attachment
from rig import PROJECT, daemon_binary
from sites import relay_domain_site, rig_with
from stalls import timed_mail
from test_captured_mail import PROXY_250, SERVER_250, events_for, scanned, send, traced
from test_mail_safety import live_sessions
from test_relay_dialogue import wait_for

SHIPPED_SCAN_SIZE = os.path.join(PROJECT, "install", "scan_size")
CLAMD_PAUSE_SECONDS = 70  # a scan of more than a minute, within clamdscan's own bound
SESSION_PEAK_KIB = 8 * 1024  # a session's peak memory whatever the mail's size (about 3 MiB measured)


def shipped_scan_size():
    with open(SHIPPED_SCAN_SIZE) as f:
        return f.read()


@pytest.fixture(scope="module")
def rig():
    yield from rig_with(clamd=True)


@pytest.fixture
def site(rig):
    with relay_domain_site(rig) as site:
        yield site


@pytest.mark.parametrize("size", [2 * MIB, 10 * MIB], ids=["2MiB", "10MiB"])
@pytest.mark.parametrize("sizes", ["installed", "built-in"])
def test_an_attachment_of_megabytes_is_virus_checked_with_the_installed_sizes(site, sizes, size):
    if sizes == "installed":
        site.write_policy("scan_size", shipped_scan_size())
    site.start_daemon(channels=(1, 2, 3))
    data = mail_with_attachment(size)
    final = send(site, "user@example.test", data, timeout=120)[1]
    [delivered] = site.domain_server.messages()
    if sizes == "installed":
        # clamd found EICAR in the zip: the recipient gets the notice in the mail's place
        assert final == PROXY_250 and scanned(site)
        assert "Subject: ---virus--- Quarterly figures" in delivered["data"]
        assert len(delivered["data"]) < 64 * 1024
        assert events_for(site) == ["Orvik Say(EMAIL): ADDITION_ITEM 0 user@example.test 2 3"]
    else:
        # past the built-in 128 KiB capture limit: passed through unscanned,
        # whole, with no tag (none is set without a scan_size file)
        assert final == SERVER_250 and not scanned(site)
        assert delivered["data"] == data
        assert events_for(site) == ["Orvik Say(EMAIL): ADDITION_ITEM 0 user@example.test 2 2"]


def test_a_mail_past_the_installed_capture_limit_goes_on_with_the_size_tag(site):
    site.write_policy("scan_size", shipped_scan_size())
    site.start_daemon(channels=(1, 2, 3))
    data = mail_with_attachment(26 * MIB)
    assert send(site, "user@example.test", data, timeout=120)[1] == SERVER_250
    [delivered] = site.domain_server.messages()
    assert not scanned(site)
    assert delivered["data"] == data.replace("Subject: Quarterly figures", "Subject: [BIG] Quarterly figures")
    assert site.spool_files() == []


def sanitizer_build():
    """Whether the daemon is the sanitizer build, which keeps freed memory
    aside for a while: its peak then counts what the session let go too."""
    with open(daemon_binary(), "rb") as f:
        return b"__asan_init" in f.read()


def peak_memory_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(line for line in f if line.startswith("VmHWM:")).split()[1])


@pytest.mark.stall
def test_a_25_mib_mail_waits_out_a_slow_clamd_on_disk_and_arrives_whole(site):
    site.write_policy("scan_size", shipped_scan_size())
    site.write_policy("antispam", "0 0 5 1 0 0 0 0 0 0 0\n")  # spam scoring off: the mail is larger anyway
    site.start_daemon(channels=(1, 2, 3))
    data = mail_with_attachment(25 * MIB - 64 * 1024, infected=False)
    # clamd answers after more than a minute; the server holds the open
    # transaction meanwhile and gets its NOOP before the mail
    os.killpg(site.clamd.pid, signal.SIGSTOP)
    resume = threading.Timer(CLAMD_PAUSE_SECONDS, os.killpg, (site.clamd.pid, signal.SIGCONT))
    resume.start()
    try:
        reply, seconds, client = timed_mail(site, data)
        [session] = live_sessions(site)
        peak = peak_memory_kib(session)
        client.send("QUIT")
        client.reply()
        client.close()
    finally:
        resume.cancel()
        os.killpg(site.clamd.pid, signal.SIGCONT)
    print(f"25 MiB mail: reply {seconds:.1f} s after the dot; session peak memory (VmHWM) {peak} KiB")
    assert reply == [PROXY_250]
    assert not traced(site, "virus check failed")
    [delivered] = site.domain_server.messages()
    assert delivered["data"] == data
    conversation = site.domain_server.received()
    assert conversation.index("NOOP\r\n") < conversation.index("DATA\r\n")
    assert wait_for(lambda: site.spool_files() == [], 10)
    # the mail went through the session on disk: its memory never held it
    if not sanitizer_build():
        assert peak < SESSION_PEAK_KIB
