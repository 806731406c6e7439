"""The mail-exchanger walk and the sender call-back against the appliance's
real DNS server (dnsmasq) and real SMTP servers, driven by build/dns_tool
inside the appliance."""
import os
import subprocess

import pytest

from rig import DNS_TOOL_PATH, NO_LISTENER, SERVER_1, SERVER_2, SERVER_3
from test_relay_dialogue import wait_for

RECORDS = [
    # two exchangers, listed in the wrong order
    "--mx-host=twomx.test,mx2.twomx.test,20", "--mx-host=twomx.test,mx1.twomx.test,10",
    f"--host-record=mx1.twomx.test,{SERVER_1}", f"--host-record=mx2.twomx.test,{SERVER_2}",
    # the first exchanger refuses connections
    "--mx-host=refusing.test,mx1.refusing.test,10", "--mx-host=refusing.test,mx2.refusing.test,20",
    f"--host-record=mx1.refusing.test,{NO_LISTENER}", f"--host-record=mx2.refusing.test,{SERVER_3}",
    # the first exchanger's name does not resolve
    "--mx-host=unresolvable.test,ghost.unresolvable.test,10", "--mx-host=unresolvable.test,mx.unresolvable.test,20",
    f"--host-record=mx.unresolvable.test,{SERVER_1}",
    # only an address; an exchanger given as a dotted address
    f"--host-record=aonly.test,{SERVER_2}",
    f"--mx-host=numericmx.test,{SERVER_3},10",
    # the relay domain of the tests, as the rest of the world sees it
    "--mx-host=example.test,mx.example.test,10", f"--host-record=mx.example.test,{SERVER_3}",
    # an alias chain of eleven links, answered whole
    *[f"--cname=c{n}.test,c{n + 1}.test" for n in range(1, 12)], f"--host-record=c12.test,{SERVER_1}",
]


@pytest.fixture
def internet(rig):
    rig.stop_servers()
    rig.start_dns(*RECORDS)
    rig.servers_by_address = {
        SERVER_1: rig.start_server(SERVER_1, "--refuse", "refused@twomx.test=550", "--refuse", "later@twomx.test=450"),
        SERVER_2: rig.start_server(SERVER_2),
        SERVER_3: rig.start_server(SERVER_3),
    }
    yield rig
    rig.stop_servers()
    rig.stop_dns()


def tool(rig, *args):
    result = subprocess.run(rig.appliance_command([DNS_TOOL_PATH, *args]), capture_output=True, text=True, timeout=60)
    return result.stdout.splitlines()


def probe(rig, sender, recipient="user@example.test", *relay_domains):
    [line] = tool(rig, "probe", sender, recipient, *relay_domains)
    return int(line.split()[1])


def probed(rig):
    """The servers that were spoken to, by address (aiosmtpd's own start-up check is silent)."""
    return sorted(address for address, server in rig.servers_by_address.items() if server.received())


def test_exchangers_in_order_of_preference(internet):
    assert tool(internet, "mx", "twomx.test") == [SERVER_1, SERVER_2, "end -1"]
    assert probe(internet, "alice@twomx.test") == 0
    assert probed(internet) == [SERVER_1]


def test_probe_dialogue_names_the_recipient_domain_and_asks_for_the_sender(internet):
    assert probe(internet, "alice@twomx.test", "sales@example.test") == 0
    server = internet.servers_by_address[SERVER_1]
    assert wait_for(lambda: "QUIT" in server.received())
    assert server.received() == ("HELO example.test\r\nMAIL FROM:<sales@example.test>\r\n"
                                 "RCPT TO:<alice@twomx.test>\r\nQUIT\r\n")


@pytest.mark.parametrize("sender, result", [("refused@twomx.test", -1), ("later@twomx.test", 0),
                                            ("alice@twomx.test", 0)], ids=["550", "450", "250"])
def test_only_a_5xx_reply_to_the_sender_refuses_it(internet, sender, result):
    assert probe(internet, sender) == result


def test_a_refused_connection_moves_on_to_the_next_exchanger(internet):
    assert probe(internet, "bob@refusing.test") == 0
    assert probed(internet) == [SERVER_3]


def test_an_unresolvable_exchanger_ends_the_walk_at_once(internet):
    assert tool(internet, "mx", "unresolvable.test") == ["end -1"]
    assert probe(internet, "bob@unresolvable.test") == -1
    assert probed(internet) == []


def test_a_domain_without_exchangers_is_probed_at_its_own_address(internet):
    assert tool(internet, "mx", "aonly.test") == ["no mx"]
    assert probe(internet, "bob@aonly.test") == 0
    assert probed(internet) == [SERVER_2]


def test_an_exchanger_given_as_an_address_is_used_as_it_is(internet):
    assert probe(internet, "bob@numericmx.test") == 0
    assert probed(internet) == [SERVER_3]


def test_a_relay_domain_sender_is_probed_at_its_listed_server_without_dns(internet):
    assert probe(internet, "alice@example.test", "user@example.test", f"example.test={SERVER_2}") == 0
    assert probed(internet) == [SERVER_2]
    assert internet.dns_queries() == []
    # the listed spelling must match exactly; another letter case goes through DNS
    assert probe(internet, "alice@Example.TEST", "user@example.test", f"example.test={SERVER_2}") == 0
    assert probed(internet) == [SERVER_2, SERVER_3]
    assert ("MX", "Example.TEST") in internet.dns_queries()


@pytest.mark.parametrize("sender", ["nobody", "", "bob@noname.test"], ids=["no-at", "empty", "no-records"])
def test_a_sender_that_cannot_be_probed_fails(internet, sender):
    assert probe(internet, sender) == -1
    assert probed(internet) == []
    if "@" not in sender:
        assert internet.dns_queries() == []


def test_an_address_with_a_line_break_never_goes_into_a_command(internet):
    assert probe(internet, "bob@twomx.test\r\nRCPT TO:<victim@elsewhere.test>") == -1
    assert probe(internet, "bob@twomx.test", "user@example.test\r\nDATA") == -1
    assert probed(internet) == []


def test_an_alias_chain_answered_whole_is_followed(internet):
    assert tool(internet, "lookup", "c1.test", "A") == ["status 0", "record address 0", "why "]


def test_an_endless_alias_chain_is_cut_after_ten_queries(rig):
    rig.start_alias_chain_dns()
    try:
        assert tool(rig, "lookup", "link1.test", "MX") == ["status -3", "why Name server loop for link11.test"]
        assert tool(rig, "mx", "link1.test") == ["no mx"]
    finally:
        rig.stop_dns()
