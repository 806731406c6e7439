"""Helpers of the stalled-peer tests: one captured mail, timed from the
client's final dot to its final reply."""
import contextlib
import time

from rig import LAN_CLIENT, SERVER_1
from smtp_client import LineClient
from test_mail_safety import live_sessions
from test_relay_dialogue import wait_for

MAIL_REPLY_BUDGET = 300  # the client has its final reply within 5 minutes of its dot
SLACK = 15               # set-up and the steps that are not stalled
UNSCANNED_DEFERRED = "451 Mail not scanned (scanner unavailable) - please try again later."
UNCONFIRMED = "451 Mail not confirmed by the mail server - please try again later."


def timed_mail(rig, data, sender="alice@b.test", recipient="user@example.test"):
    """Sends one captured mail; returns its final reply, the seconds from the
    final dot to it, and the client (still connected when the proxy is)."""
    client = LineClient.connect(rig, SERVER_1, source=LAN_CLIENT)
    client.sock.settimeout(MAIL_REPLY_BUDGET + 60)
    client.reply()
    client.command("EHLO client.test")
    client.command(f"MAIL FROM:<{sender}>")
    assert client.command(f"RCPT TO:<{recipient}>")[-1].startswith("250")
    assert client.command("DATA")[-1].startswith("354")
    client.send_raw(data)
    dot = time.monotonic()
    client.send_raw(".\r\n")
    reply = client.reply()
    return reply, time.monotonic() - dot, client


def answered_in_time(rig, data, bound, **envelope):
    """The mail's final reply, after checking it came within the step's bound
    (and the mail's budget); the client quits and its session ends."""
    reply, elapsed, client = timed_mail(rig, data, **envelope)
    assert elapsed < min(bound + SLACK, MAIL_REPLY_BUDGET), (reply, elapsed)
    with contextlib.suppress(OSError):  # the proxy may have ended the dialogue
        client.send("QUIT")
        client.reply()
    client.close()
    assert wait_for(lambda: live_sessions(rig) == [], 10), live_sessions(rig)
    return reply
