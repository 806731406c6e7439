"""The operator's figures: the HTTP listener beside port 25 (opt in), its
Prometheus exposition as the real Prometheus and promtool read it, the status
page as headless chromium renders it, tarnwick-stats, and the Grafana
dashboard's names."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request

import pytest

from rig import LAN_CLIENT, LAN_CLIENT_2, PROJECT, SERVER_1, STATS_TOOL_PATH
from sites import relay_domain_site, rig_with
from smtp_client import LineClient
from test_captured_mail import EICAR, message
from test_mail_log import one_mail
from test_relay_dialogue import wait_for

ENDPOINT = ("127.0.0.1", 9325)
SCREENSHOT = os.path.join(PROJECT, "build", "test-artifacts", "status-page.png")
DASHBOARD = os.path.join(PROJECT, "install", "tarnwick-grafana.json")
SAMPLE = re.compile(r'^([a-z_]+)(?:\{([^}]*)\})? (\S+)$')


@pytest.fixture(scope="module")
def rig():
    yield from rig_with(clamd=True)


def in_appliance(rig, script, **kwargs):
    return subprocess.run(rig.appliance_command(["sh", "-c", script]), check=True, **kwargs)


@pytest.fixture
def site(rig):
    policies = [("smtp_relay_ip", f"{LAN_CLIENT_2} 255.255.255.255\n")]
    with relay_domain_site(rig, policies) as site:
        in_appliance(site, "mkdir -p /etc/tarnwick && echo %s:%d > /etc/tarnwick/metrics" % ENDPOINT)
        site.start_daemon()
        try:
            yield site
        finally:
            in_appliance(site, "rm -f /etc/tarnwick/metrics")


def http(rig, request, timeout=10):
    """The whole answer to a raw request sent to the figures listener."""
    with rig.appliance():
        sock = socket.create_connection(ENDPOINT, timeout=timeout)
    with sock:
        sock.sendall(request)
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
    return answer


def get(rig, path):
    head, _, body = http(rig, f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode()).partition(b"\r\n\r\n")
    return head.decode(), body.decode()


def samples(rig):
    head, body = get(rig, "/metrics")
    assert head.startswith("HTTP/1.1 200") and "Content-Type: text/plain; version=0.0.4" in head
    values = {}
    for line in body.splitlines():
        if line.startswith("#"):
            continue
        name, labels, value = SAMPLE.match(line).groups()
        values[(name, labels or "")] = float(value)
    return values, body


def family(values, name, label):
    return {re.match(label + r'="([^"]+)"', labels)[1]: int(value)
            for (sample, labels), value in values.items() if sample == name}


def listening_ports(rig):
    ports = set()
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{rig.init_pid}/net/{table}") as f:
            ports |= {int(line.split()[1].rsplit(":", 1)[1], 16) for line in f.readlines()[1:]
                      if line.split()[3] == "0A"}
    return ports


def test_without_the_setting_nothing_listens_beyond_port_25(rig):
    policies = [("smtp_relay_ip", f"{LAN_CLIENT_2} 255.255.255.255\n")]
    with relay_domain_site(rig, policies) as site:
        in_appliance(site, "rm -f /etc/tarnwick/metrics")
        site.start_daemon()
        assert listening_ports(site) == {25}


def test_the_figures_count_each_mail_once_on_its_road(site):
    for _ in range(2):
        one_mail(site, LAN_CLIENT_2, "x@foreign.test", message())
    for _ in range(3):
        one_mail(site, LAN_CLIENT, "user@example.test", message())
    site.write_policy("antivirus", "1 1 x 0 0 1 0 0\n")  # a virus is quarantined only
    one_mail(site, LAN_CLIENT, "user@example.test", message(body=EICAR + "\r\n"))
    site.write_policy("scan_size", "1 x 0 0\n")  # capture stops at 1024 bytes
    one_mail(site, LAN_CLIENT, "user@example.test", message(body="x" * 2000 + "\r\n"))

    assert wait_for(lambda: sum(family(samples(site)[0], "tarnwick_mails_total", "road").values()) == 7)
    assert listening_ports(site) == {25, ENDPOINT[1]}
    values, exposition = samples(site)
    assert family(values, "tarnwick_mails_total", "road") == {"passed": 2, "captured": 4, "oversize": 1, "gateway": 0}
    assert family(values, "tarnwick_verdicts_total", "verdict") == {"clean": 3, "virus": 1, "spam": 0}
    assert family(values, "tarnwick_actions_total", "action") == {
        "delivered": 6, "tagged": 0, "notice": 0, "quarantined": 1, "forwarded": 0, "dropped": 0, "deferred": 0,
        "refused": 0}
    assert family(values, "tarnwick_connections_total", "result") == {
        "served": 7, "refused_limit": 0, "loop": 0, "refused_relay": 0,
        "refused_share": 0, "refused_rate": 0}
    assert sum(family(values, "tarnwick_scan_failures_total", "scanner").values()) == 0
    # four virus scans, four deliveries to the held connection
    assert values[("tarnwick_step_seconds_count", 'step="virus"')] == 4
    assert values[("tarnwick_step_seconds_count", 'step="delivery"')] == 3
    assert values[("tarnwick_step_seconds_bucket", 'step="virus",le="+Inf"')] == 4
    assert values[("tarnwick_session_limit", "")] == 20
    assert abs(values[("tarnwick_start_time_seconds", "")] - time.time()) < 120
    # without /etc/tarnwick/authentication no mail is checked; each method shows the results it can give
    checks = {labels: value for (name, labels), value in values.items() if name == "tarnwick_authentication_total"}
    assert len(checks) == 7 + 7 + 5 and set(checks.values()) == {0}
    assert 'method="dmarc",result="fail"' in checks and 'method="spf",result="policy"' not in checks
    assert wait_for(lambda: samples(site)[0][("tarnwick_sessions", "")] == 0)
    checked = subprocess.run(["promtool", "check", "metrics"], input=exposition, capture_output=True, text=True)
    assert checked.returncode == 0 and checked.stdout + checked.stderr == "", checked.stdout + checked.stderr

    table = subprocess.run(site.appliance_command([STATS_TOOL_PATH]), capture_output=True, text=True, timeout=30)
    assert table.returncode == 0, table.stderr
    assert "mails" in table.stdout and "passed 2  captured 4  oversize 1  gateway 0" in table.stdout
    assert "virus 1  spam 0" in table.stdout
    assert "checks dkim" in table.stdout and "policy 0" in table.stdout
    raw = subprocess.run(site.appliance_command([STATS_TOOL_PATH, "--prometheus"]), capture_output=True, text=True,
                         timeout=30)
    assert raw.returncode == 0 and raw.stdout.startswith("# HELP tarnwick_connections_total ")


def test_a_scanner_that_is_down_shows_as_a_failed_scan(site):
    site.stop_clamd()
    try:
        one_mail(site, LAN_CLIENT, "user@example.test", message())
        assert wait_for(lambda: family(samples(site)[0], "tarnwick_scan_failures_total", "scanner")["clamd"] == 1)
        values, _ = samples(site)
        assert family(values, "tarnwick_verdicts_total", "verdict") == {"clean": 0, "virus": 0, "spam": 0}
        assert family(values, "tarnwick_actions_total", "action")["delivered"] == 1  # went on unscanned
    finally:
        site.start_clamd()
    assert "1 scans failed" in get(site, "/")[1]


def test_sessions_killed_in_the_middle_of_a_mail_leave_the_figures_sound(site):
    clients = []
    for _ in range(5):
        client = LineClient.connect(site, SERVER_1)
        client.reply()
        client.command("EHLO client.test")
        client.command("MAIL FROM:<alice@b.test>")
        client.command("RCPT TO:<user@example.test>")
        client.command("DATA")
        client.send_raw("Subject: half\r\n\r\nhalf a mail\r\n")
        clients.append(client)
    assert wait_for(lambda: samples(site)[0][("tarnwick_sessions", "")] == 5)
    daemon = site.daemon_pid()
    for pid in site.daemon_pids():
        if pid != daemon:
            os.kill(pid, signal.SIGKILL)
    for client in clients:
        client.close()
    assert wait_for(lambda: samples(site)[0][("tarnwick_sessions", "")] == 0)
    one_mail(site, LAN_CLIENT, "user@example.test", message())
    assert wait_for(lambda: family(samples(site)[0], "tarnwick_mails_total", "road")["captured"] == 1)
    values, exposition = samples(site)
    assert family(values, "tarnwick_connections_total", "result")["served"] == 6
    assert sum(family(values, "tarnwick_mails_total", "road").values()) == 1
    assert subprocess.run(["promtool", "check", "metrics"], input=exposition, capture_output=True,
                          text=True).returncode == 0


@pytest.mark.parametrize("request_bytes, status", [
    (b"POST /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "405"),
    (b"GET /other HTTP/1.1\r\n\r\n", "404"),
    (b"\x16\x03\x01\x02\x00garbage\r\n\r\n", "400"),
    (b"GET / HTTP/1.1\r\nX: " + b"a" * 5000 + b"\r\n\r\n", "431"),
])
def test_anything_but_the_two_pages_is_refused(site, request_bytes, status):
    answer = http(site, request_bytes)
    assert answer.startswith(f"HTTP/1.1 {status} ".encode()) and b"Connection: close" in answer


def test_slow_http_clients_cannot_hold_the_accept_loop(site):
    with site.appliance():
        slow = [socket.create_connection(ENDPOINT, timeout=30) for _ in range(100)]
    try:
        for sock in slow:
            sock.sendall(b"G")
        start = time.monotonic()
        client = LineClient.connect(site, SERVER_1)
        assert client.reply()[0].startswith("220")
        assert time.monotonic() - start < 2
        client.close()
        # a client sending one byte at a time is dropped when its time is up
        dripping = slow[-1]
        start = time.monotonic()
        dropped = False
        while time.monotonic() - start < 15:
            try:
                dripping.sendall(b"E")
                dripping.settimeout(1)
                if dripping.recv(100) == b"":
                    dropped = True
                    break
            except socket.timeout:
                continue
            except OSError:
                dropped = True
                break
        assert dropped and time.monotonic() - start < 10
        assert get(site, "/metrics")[0].startswith("HTTP/1.1 200")
    finally:
        for sock in slow:
            sock.close()


def test_prometheus_scrapes_the_endpoint(site):
    work = tempfile.mkdtemp(prefix="prometheus-", dir=site.base)
    config = os.path.join(work, "prometheus.yml")
    with open(config, "w") as f:
        f.write("global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: tarnwick\n"
                "    static_configs:\n      - targets: ['%s:%d']\n" % ENDPOINT)
    prometheus = subprocess.Popen(
        ["nsenter", f"--net={site.appliance_ns}", "--", "prometheus", f"--config.file={config}",
         f"--storage.tsdb.path={work}/data", "--web.listen-address=127.0.0.1:9090"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        def health():
            try:
                with site.appliance():
                    answer = urllib.request.urlopen("http://127.0.0.1:9090/api/v1/targets", timeout=2).read()
            except OSError:
                return None
            targets = json.loads(answer)["data"]["activeTargets"]
            return targets[0]["health"] if targets else None
        assert wait_for(lambda: health() == "up", timeout=30)
    finally:
        prometheus.kill()
        prometheus.wait()
        shutil.rmtree(work, ignore_errors=True)


def test_the_status_page_renders_with_its_chart(site):
    one_mail(site, LAN_CLIENT_2, "x@foreign.test", message())
    one_mail(site, LAN_CLIENT, "user@example.test", message())
    head, page = get(site, "/")
    assert head.startswith("HTTP/1.1 200") and "text/html" in head
    assert "<svg" in page and "http://" not in page and "https://" not in page and "<script" not in page
    assert "alice@b.test" not in page and "Quarterly" not in page  # no client text
    assert "<h2>Sender checks</h2>" in page
    os.makedirs(os.path.dirname(SCREENSHOT), exist_ok=True)
    profile = tempfile.mkdtemp(prefix="chromium-", dir=site.base)
    browser = ["nsenter", f"--net={site.appliance_ns}", "--", "chromium", "--headless", "--no-sandbox",
               "--disable-gpu", f"--user-data-dir={profile}", "--window-size=1200,900"]
    url = "http://%s:%d/" % ENDPOINT
    dom = subprocess.run(browser + ["--dump-dom", url], capture_output=True, text=True, timeout=120)
    assert "<svg" in dom.stdout and dom.stdout.count("<rect") >= 24, dom.stderr[-2000:]
    subprocess.run(browser + [f"--screenshot={SCREENSHOT}", url], capture_output=True, timeout=120)
    assert os.path.getsize(SCREENSHOT) > 10000
    shutil.rmtree(profile, ignore_errors=True)


def test_the_dashboard_names_only_exported_families(site):
    _, exposition = samples(site)
    families = set(re.findall(r"^# TYPE (\S+) (\S+)", exposition, re.M))
    exported = {name for name, _ in families}
    exported |= {name + suffix for name, kind in families if kind == "histogram"
                 for suffix in ("_bucket", "_sum", "_count")}
    with open(DASHBOARD) as f:
        dashboard = json.load(f)
    expressions = [target["expr"] for panel in dashboard["panels"] for target in panel.get("targets", [])]
    assert expressions
    for expression in expressions:
        named = set(re.findall(r"tarnwick_[a-z_]+", expression))
        assert named and named <= exported, expression
