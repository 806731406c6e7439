"""The mail log: one record per mail, at facility mail, whatever the trace
flags say, whose fields no client text can add to."""
import json
import re
import subprocess

import pytest

from rig import LAN_CLIENT, LAN_CLIENT_2, QUARANTINE_TOOL_PATH, SERVER_1, SERVER_2
from sites import relay_domain_site, rig_with
from smtp_client import LineClient
from test_captured_mail import EICAR, events_for, message
from test_relay_dialogue import wait_for

MAIL_INFO = "<22>"  # facility mail, priority info
FIELD = re.compile(r'([a-z]+)=("(?:[^"\\]|\\.)*"|[^ "]+)(?: |$)')


@pytest.fixture(scope="module")
def rig():
    yield from rig_with(clamd=True)


@pytest.fixture
def site(rig):
    policies = [("smtp_relay_ip", f"{LAN_CLIENT_2} 255.255.255.255\n")]
    with relay_domain_site(rig, policies, servers=False) as site:
        yield site


def mail_records(rig):
    return [record.split("Tarnwick: ", 1)[1] for record in rig.log_records() if record.startswith(MAIL_INFO)]


def fields_of(text):
    """The record's fields; every character of it belongs to exactly one field."""
    fields, position = [], 0
    for match in FIELD.finditer(text):
        assert match.start() == position, text
        value = match[2]
        if value.startswith('"'):
            value = re.sub(r"\\x([0-9A-F]{2})", lambda m: chr(int(m[1], 16)), value[1:-1])
            value = re.sub(r"\\(.)", r"\1", value)
        fields.append((match[1], value))
        position = match.end()
    assert position == len(text), text
    keys = [key for key, _ in fields]
    assert len(keys) == len(set(keys)), text
    return dict(fields)


def listed(value):
    """A list field's items: split at every "," that no backslash escapes, the
    escaping backslashes taken off."""
    items, item, escaped = [], "", False
    for c in value:
        if escaped:
            item, escaped = item + c, False
        elif c == "\\":
            escaped = True
        elif c == ",":
            items, item = items + [item], ""
        else:
            item += c
    assert not escaped, value
    return items + [item] if value else []


def one_mail(rig, source, recipient, data, sender="alice@b.test"):
    client = LineClient.connect(rig, SERVER_1, source=source)
    client.reply()
    client.command("EHLO client.test")
    assert client.command(f"MAIL FROM:<{sender}>")[0].startswith("250")
    assert client.command(f"RCPT TO:<{recipient}>")[0].startswith("250")
    assert client.command("DATA")[0].startswith("354")
    client.send_raw(data + ".\r\n")
    reply = client.reply()
    client.command("QUIT")
    client.close()
    return reply


def the_record(rig):
    assert wait_for(lambda: mail_records(rig))
    [record] = mail_records(rig)
    return fields_of(record)


CASES = {
    "passed": (LAN_CLIENT_2, "x@foreign.test", message(), {}, (),
               {"road": "passed", "virus": "off", "spam": "off", "action": "delivered",
                "reply": "250 2.0.0 Message queued"}),
    "captured": (LAN_CLIENT, "user@example.test", message(), {}, (),
                 {"road": "captured", "virus": "clean", "action": "delivered",
                  "reply": "250 Message accepted for delivery"}),
    "held": (LAN_CLIENT, "user@example.test", message(body=EICAR + "\r\n"), {"antivirus": "1 1 x 0 0 1 0 0\n"}, (),
             {"road": "captured", "virus": "Eicar-Test-Signature.UNOFFICIAL", "action": "quarantined"}),
    "oversize": (LAN_CLIENT, "user@example.test", message(body="x" * 2000 + "\r\n"), {"scan_size": "1 x 0 0\n"}, (),
                 {"road": "oversize", "virus": "size", "spam": "size", "reply": "250 2.0.0 Message queued"}),
    "refused": (LAN_CLIENT, "user@example.test", message(), {}, ("--refuse-data", "554 5.7.1 no thanks"),
                {"road": "captured", "action": "refused", "reply": "554 5.7.1 no thanks"}),
}


@pytest.mark.parametrize("case", CASES)
def test_one_record_per_mail_without_any_trace_flag(site, case):
    source, recipient, data, policies, server_options, expected = CASES[case]
    for name, content in policies.items():
        site.write_policy(name, content)
    site.server = site.start_server(SERVER_1, *server_options)
    site.domain_server = site.start_server(SERVER_2, *server_options)
    site.start_daemon()  # no trace channel
    one_mail(site, source, recipient, data)
    record = the_record(site)
    assert {key: record[key] for key in expected} == expected
    assert not {"spf", "dkim", "dmarc"} & record.keys()  # the sender checks are off without their setting
    assert record["client"] == source and record["from"] == "alice@b.test" and listed(record["to"]) == [recipient]
    assert record["server"] == ("198.18.2.25:25" if source == LAN_CLIENT else "198.18.1.25:25")
    assert int(record["size"]) == len(data.replace("\r\n", "\n")) and int(record["ms"]) >= 0 and record["tls"] == "none"
    if case == "held":
        day, kind, name = record["quarantine"].split("/")
        assert kind == "virus" and len(day) == 8 and len(name) == 10
    assert [r for r in site.log_records() if not r.startswith(MAIL_INFO)] == []  # no trace at all


def test_a_sender_cannot_add_a_field(site):
    site.server = site.start_server(SERVER_1)
    site.domain_server = site.start_server(SERVER_2)
    site.start_daemon()
    sender = r'"a b\" road=passed x=y"@b.test'
    one_mail(site, LAN_CLIENT, "user@example.test", message(), sender=sender)
    record = the_record(site)
    assert record["from"] == sender
    assert record["road"] == "captured" and "x" not in record


def test_a_quoted_recipient_is_recorded_as_the_server_reads_it(site):
    """The mail log and the quarantine envelope keep the blank of a quoted local
    part; the event line, whose fields blanks separate, writes it without."""
    site.write_policy("antivirus", "1 1 x 0 0 1 0 0\n")
    site.make_quarantine_root()
    site.server = site.start_server(SERVER_1)
    site.domain_server = site.start_server(SERVER_2)
    site.start_daemon()
    one_mail(site, LAN_CLIENT, '"a b"@example.test', message(body=EICAR + "\r\n"))
    assert the_record(site)["to"] == '"a b"@example.test'
    assert events_for(site) == ['Orvik Say(EMAIL): ADDITION_ITEM 0 "ab"@example.test 2 3']
    tool = [QUARANTINE_TOOL_PATH]
    listed = subprocess.run(site.appliance_command([*tool, "list", "--json"]), capture_output=True, text=True)
    held = max((json.loads(line) for line in listed.stdout.splitlines()), key=lambda mail: mail["id"])  # the newest
    assert held["recipients"] == ['"a b"@example.test']
    released = subprocess.run(site.appliance_command([*tool, "release", held["id"]]), capture_output=True, text=True)
    assert released.returncode == 0, released.stderr
    [mail] = site.domain_server.messages()
    assert mail["rcpt_tos"] == ['"a b"@example.test']


HOSTILE_RECIPIENTS = {
    # a quoted local part may hold the separator, "@" and the escape
    "comma-and-at": ['"carol,mallory@evil.test"@example.test', "bob@example.test"],
    "trailing-comma": ['"x,"@example.test', "y@example.test"],
    "escaped-comma": [r'"a\,b"@example.test', "user@example.test"],
    "escape-at-the-end": [r'"c\\"@example.test', "d@example.test"],
    "only-commas": ['",,"@example.test', '","@example.test'],
}


@pytest.mark.parametrize("case", HOSTILE_RECIPIENTS)
def test_the_recipients_read_back_one_by_one(site, case):
    recipients = HOSTILE_RECIPIENTS[case]
    site.server = site.start_server(SERVER_1)
    site.domain_server = site.start_server(SERVER_2)
    site.start_daemon()
    client = LineClient.connect(site, SERVER_1, source=LAN_CLIENT)
    client.reply()
    client.command("EHLO client.test")
    assert client.command("MAIL FROM:<alice@b.test>")[0].startswith("250")
    for recipient in recipients:
        assert client.command(f"RCPT TO:<{recipient}>")[0].startswith("250"), recipient
    assert client.command("DATA")[0].startswith("354")
    client.send_raw(message() + ".\r\n")
    assert client.reply()[0].startswith("250")
    client.command("QUIT")
    client.close()
    [delivered] = site.domain_server.messages()
    assert len(delivered["rcpt_tos"]) == len(recipients)
    assert listed(the_record(site)["to"]) == recipients
