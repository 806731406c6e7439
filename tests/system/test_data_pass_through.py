"""DATA passed straight through to the real server."""
import os
import subprocess

import tempfile

import pytest

from rig import SERVER_1
from smtp_client import LineClient
from smuggling import PAYLOADS, START_PAYLOADS, lenient_transactions, mail_data
from test_relay_dialogue import greeted, wait_for

MESSAGE = (
    "From: Alice <alice@b.test>\n"
    "To: Bob <x@foreign.test>\n"
    "Subject: byte for byte\n"
    "Message-ID: <1@b.test>\n"
    "\n"
    "First line.\n"
    ".A line that begins with a dot.\n"
    "..Two dots.\n"
    "Tab\tand trailing blanks   \n"
    "Eight-bit: \xe9\xe8\n"
    "\n"
    "Last line.\n"
)


@pytest.fixture
def relaying(appliance):
    appliance.write_policy("smtp_relay_ip", "198.19.0.0 255.255.255.0\n")
    return appliance


def test_mail_sent_with_swaks_arrives_byte_for_byte(relaying):
    with tempfile.NamedTemporaryFile(suffix=".eml") as file:
        # swaks ends the data with a line break of its own before the final dot
        file.write(MESSAGE.rstrip("\n").encode("latin-1"))
        file.flush()
        result = relaying.run_in_lan(
            ["swaks", "--server", SERVER_1, "--helo", "client.test", "--from", "alice@b.test", "--to",
             "x@foreign.test", "--data", f"@{file.name}"], capture_output=True, timeout=60)
    assert result.returncode == 0, result.stdout.decode() + result.stderr.decode()
    assert wait_for(lambda: relaying.server.messages())
    [message] = relaying.server.messages()
    assert message["mail_from"] == "alice@b.test"
    assert message["rcpt_tos"] == ["x@foreign.test"]
    assert message["data"] == MESSAGE.replace("\n", "\r\n")


def send_mail(client, data):
    client.command("EHLO client.test")
    assert client.command("MAIL FROM:<a@b.test>") == ["250 OK"]
    assert client.command("RCPT TO:<x@foreign.test>") == ["250 OK"]
    assert client.command("DATA")[0].startswith("354")
    client.send_raw(data)
    return client.reply()


@pytest.mark.parametrize("payload, at_start",
                         [(p, False) for p in PAYLOADS] + [(p, True) for p in START_PAYLOADS],
                         ids=repr)
def test_no_smuggled_transaction_reaches_the_server(relaying, payload, at_start):
    client = greeted(relaying)
    final = send_mail(client, mail_data(payload, at_start))
    assert final[0].startswith("250"), final
    assert client.command("QUIT")[0].startswith("221")
    assert wait_for(lambda: "QUIT" in relaying.server.received())
    messages = relaying.server.messages()
    assert len(messages) == 1
    assert messages[0]["rcpt_tos"] == ["x@foreign.test"]
    # a server taking bare CR or LF as line ends sees one transaction, too
    assert lenient_transactions(relaying.server.received()) == ["MAIL FROM:<a@b.test>"]


def test_a_dot_line_the_proxy_reads_as_the_end_ends_the_mail_for_both(relaying):
    """After a line ended by a bare LF, ".\r\n" is the client's own end of data:
    what follows is read, decided and relayed by the proxy as commands."""
    client = greeted(relaying)
    assert send_mail(client, mail_data("\n.\r\n"))[0].startswith("250")
    assert [client.reply()[0][:3] for _ in range(4)] == ["250", "250", "354", "250"]
    assert client.command("QUIT")[0].startswith("221")
    assert wait_for(lambda: "QUIT" in relaying.server.received())
    assert len(relaying.server.messages()) == 2
    assert lenient_transactions(relaying.server.received()) == ["MAIL FROM:<a@b.test>", "MAIL FROM:<evil@x.test>"]


def test_refused_data_returns_to_the_command_loop(relaying):
    client = greeted(relaying)
    client.command("EHLO client.test")
    assert client.command("DATA")[0].startswith("503")  # no sender yet: the server's refusal
    assert client.command("NOOP") == ["250 OK"]


def test_long_lines_nul_bytes_and_huge_tokens_keep_the_dialogue(relaying):
    client = greeted(relaying)
    client.command("EHLO client.test")
    client.send("NOOP " + "x" * 5000)  # comes in pieces of 3996 characters
    client.reply()
    client.reply()
    client.send_raw(b"NOOP\0hidden\r\n")
    assert client.reply() == ["250 OK"]
    assert client.command("MAIL FROM:<" + "a" * 3000 + "@b.test>")[0][0] in "25"
    assert client.command("RCPT TO:<" + "r" * 3000 + "@foreign.test>")[0][0] in "245"
    assert client.command("NOOP") == ["250 OK"]
    data_reply = send_mail(client, "Subject: nul\r\n\r\nbinary\0byte\r\n.\r\n")
    assert data_reply[0].startswith("250")
    assert client.command("NOOP") == ["250 OK"]
    assert "binary\0byte" in relaying.server.messages()[-1]["data"]
