"""DNS block lists at connect (/etc/tarnwick/dnsbl) with the rig's DNS server
(dnsmasq) and the real spamd: a client listed at or over the threshold gets
the 554 and the real server never hears of it; under the threshold the mail
passes with its listings in the mail log and in spamd's request; a list's
refusal (127.255.255.x) or an answer outside its codes counts nothing and is
traced; a list that never answers costs at most the bound; a client that
may relay is not looked up."""
import ipaddress
import re
import socket
import subprocess
import threading

import pytest

from rig import LAN_CLIENT, LAN_CLIENT6, SERVER_1, SERVER6_1, net_namespace
from sites import relay_domain_site, rig_with
from smtp_client import LineClient
from test_captured_mail import PROXY_354
from test_mail_log import MAIL_INFO, fields_of, listed
from test_relay_dialogue import wait_for
from test_sender_authentication import in_appliance, set_setting
from test_figures import samples
from test_spam_scoring import VIRUS_CHECK_OFF, antispam, mail

REFUSED = "554 5.7.1 Service unavailable; client [{}] blocked using {}"
SILENT_SERVER = "198.18.0.54"  # a second address of the DNS server's side where queries go unanswered
DNSBL_RULE = ("header RIG_DNSBL X-Tarnwick-DNSBL =~ /^zen\\.example\\.test \\(3\\), sum 3$/\n"
              "score RIG_DNSBL 0.001\n")


def reversed_name(address):
    """The name under which a list holds an address (IPv4 octets, IPv6 nibbles, reversed)."""
    return ipaddress.ip_address(address).reverse_pointer.rsplit(".", 2)[0]


def listed_in(zone, address, answer):
    return f"--host-record={reversed_name(address)}.{zone},{answer}"


DNS = (listed_in("zen.example.test", LAN_CLIENT, "127.0.0.2"),
       listed_in("zen.example.test", LAN_CLIENT6, "127.0.0.4"),
       listed_in("minor.example.test", LAN_CLIENT, "127.0.0.10"),
       listed_in("refusing.example.test", LAN_CLIENT, "127.255.255.254"),
       listed_in("odd.example.test", LAN_CLIENT, "127.0.0.99"),
       f"--server=/silent.example.test/{SILENT_SERVER}")


@pytest.fixture(scope="module")
def rig():
    yield from rig_with(spamd=True, spamd_rules=DNSBL_RULE, dns=DNS)


@pytest.fixture
def site(rig):
    with relay_domain_site(rig) as site:
        try:
            yield site
        finally:
            in_appliance(rig, "rm -f /etc/tarnwick/dnsbl")


def start(site, setting):
    set_setting(site, "dnsbl", setting)
    return site.start_daemon(channels=(1,))


def trace_texts(records):
    return [record.split(": ", 2)[-1] for record in records]


def records_until(rig, condition, timeout=5.0):
    """Every syslog record from now on, once condition holds for them (or the time is up)."""
    records = []

    def holds():
        records.extend(rig.log_records())
        return condition(records)
    wait_for(holds, timeout)
    return records


def lists_asked(rig):
    return [name for kind, name in rig.dns_queries() if kind == "A" and "example.test" in name]


@pytest.mark.parametrize("client, server", [(LAN_CLIENT, SERVER_1), (LAN_CLIENT6, SERVER6_1)])
def test_a_client_listed_at_the_threshold_is_refused_before_the_real_server_hears_of_it(site, client, server):
    site.start_server(SERVER6_1)
    start(site, "zen.example.test 3 127.0.0.2-127.0.0.11\nminor.example.test 1\nthreshold 3\n")
    refused = LineClient.connect(site, server, source=client)
    assert refused.reply() == [REFUSED.format(client, "zen.example.test")]
    assert refused.command("EHLO client.test") == ["503 5.5.1 Bad sequence of commands"]
    assert refused.command("QUIT") == ["221 SMTP Proxy connection sucessfully closed."]
    assert all(not s.talking_connections() and not s.connections()[1:] for s in site.servers)
    assert reversed_name(client) + ".zen.example.test" in lists_asked(site)


def test_under_the_threshold_the_mail_passes_with_its_listings_for_spamd_and_the_mail_log(site):
    site.write_policy("antivirus", VIRUS_CHECK_OFF)
    site.write_policy("antispam", antispam())
    start(site, "# weights\nzen.example.test 3 127.0.0.2\nthreshold 5\n")
    client = LineClient.connect(site, SERVER_1)
    assert client.reply()[0].startswith("220")
    client.command("EHLO client.test")
    assert client.command("MAIL FROM:<alice@b.test>") == ["250 OK"]
    assert client.command("RCPT TO:<user@example.test>") == ["250 OK"]
    assert client.command("DATA") == [PROXY_354]
    client.send_raw(mail() + ".\r\n")
    assert client.reply()[0].startswith("250")
    client.command("QUIT")
    assert wait_for(lambda: len(site.domain_server.messages()) == 1)
    records = records_until(site, lambda texts: any(t.startswith(MAIL_INFO) for t in texts))
    [record] = [fields_of(t.split("Tarnwick: ", 1)[1]) for t in records if t.startswith(MAIL_INFO)]
    assert listed(record["dnsbl"]) == ["zen.example.test:3", "sum:3"]
    assert "RIG_DNSBL" in listed(record["rules"])  # spamd read the line and scored it


def test_a_refusal_or_an_answer_outside_the_codes_counts_nothing_and_is_traced_once_a_minute(site):
    start(site, "refusing.example.test 5\nodd.example.test 5 127.0.0.2-127.0.0.11\nthreshold 1\n")
    for _ in range(2):
        client = LineClient.connect(site, SERVER_1)
        assert client.reply()[0].startswith("220")
        client.command("QUIT")
    summary = "DNS block lists for 198.19.0.10: refusing.example.test=error odd.example.test=error, sum 0"
    texts = trace_texts(records_until(site, lambda texts: trace_texts(texts).count(summary) == 2))
    errors = [t for t in texts if t.startswith("DNS block list ") and "error of the list" in t]
    assert len([t for t in errors if "refusing.example.test" in t and "127.255.255.254" in t]) == 1
    assert len([t for t in errors if "odd.example.test" in t and "127.0.0.99" in t]) == 1


def swallowing_server(rig):
    """A UDP socket on SILENT_SERVER:53 beside the DNS server that reads every query and answers none."""
    subprocess.run(["nsenter", f"--net={rig.inet_ns}", "--", "ip", "addr", "replace", f"{SILENT_SERVER}/32",
                    "dev", "lo"], check=True)
    with net_namespace(rig.inet_ns):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((SILENT_SERVER, 53))
    questions = []

    def swallow():
        while True:
            try:
                questions.append(sock.recv(4096))
            except OSError:
                return
    threading.Thread(target=swallow, daemon=True).start()
    return sock, questions


def test_a_list_that_never_answers_costs_at_most_the_bound_and_the_client_is_greeted(site):
    sock, questions = swallowing_server(site)
    try:
        start(site, "silent.example.test 5\nzen.example.test 1\nthreshold 5\n")
        client = LineClient.connect(site, SERVER_1)
        client.sock.settimeout(4)  # the bound of 2 s, and room
        assert client.reply()[0].startswith("220")
        client.command("QUIT")
        assert questions
        summary = "DNS block lists for 198.19.0.10: silent.example.test=timeout zen.example.test=listed, sum 1"
        texts = trace_texts(records_until(site, lambda texts: summary in trace_texts(texts)))
        assert "DNS block list silent.example.test: no answer within 2000 ms, counts nothing" in texts
    finally:
        sock.close()


def test_a_client_that_may_relay_is_not_looked_up(site):
    site.write_policy("smtp_relay_ip", "198.19.0.0 255.255.255.0\n")
    start(site, "zen.example.test 3\nthreshold 3\n")
    asked_before = len(lists_asked(site))
    client = LineClient.connect(site, SERVER_1)
    assert client.reply()[0].startswith("220")
    client.command("QUIT")
    assert wait_for(lambda: site.server.talking_connections())
    assert len(lists_asked(site)) == asked_before


def test_wrong_lines_are_said_at_start_and_not_used(site):
    said = start(site, "zen.example.test 3\nnot_a_zone 2\nbl.example.test heavy\nodd.example.test 1 10.0.0.1\n"
                       "zen.example.test 1\nthreshold 0\n")
    problems = [line for line in said.splitlines() if "/etc/tarnwick/dnsbl line" in line]
    assert [re.search(r"line (\d+)", line).group(1) for line in problems] == ["2", "3", "4", "5", "6"]
    client = LineClient.connect(site, SERVER_1)
    assert client.reply()[0].startswith("220")  # no threshold: reported only
    client.command("QUIT")
    summary = "DNS block lists for 198.19.0.10: zen.example.test=listed, sum 3"
    assert summary in trace_texts(records_until(site, lambda texts: summary in trace_texts(texts)))


def test_the_figures_count_each_lists_answers_and_the_refusals(site):
    in_appliance(site, "echo 127.0.0.1:9325 > /etc/tarnwick/metrics")
    try:
        start(site, "zen.example.test 3\nrefusing.example.test 3\nclean.example.test 3\nthreshold 3\n")
        asked_zen_before = lists_asked(site).count(reversed_name(LAN_CLIENT) + ".zen.example.test")
        for _ in range(2):  # the second time zen's answer is the one kept
            refused = LineClient.connect(site, SERVER_1)
            assert refused.reply() == [REFUSED.format(LAN_CLIENT, "zen.example.test")]
            refused.close()
        values, exposition = samples(site)
        assert {(re.search(r'list="([^"]+)"', labels)[1], re.search(r'result="([^"]+)"', labels)[1]): int(value)
                for (name, labels), value in values.items() if name == "tarnwick_dnsbl_total" and value} == {
            ("zen.example.test", "listed"): 2, ("refusing.example.test", "error"): 2,
            ("clean.example.test", "clean"): 2}
        assert values[("tarnwick_dnsbl_refused_total", "")] == 2
        assert lists_asked(site).count(reversed_name(LAN_CLIENT) + ".zen.example.test") == 1 + asked_zen_before
        checked = subprocess.run(["promtool", "check", "metrics"], input=exposition, capture_output=True, text=True)
        assert checked.returncode == 0 and checked.stdout + checked.stderr == "", checked.stdout + checked.stderr
    finally:
        in_appliance(site, "rm -f /etc/tarnwick/metrics")
