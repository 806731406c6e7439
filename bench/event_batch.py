"""Five captured mails over one connection, with the appliance's event reader
blocked in msgrcv, against the same batch with no reader on the queue (the
baseline, measured in the same run). Prints figures; passes or fails nothing.

  /usr/bin/python3 bench/event_batch.py [--batches N]

TARNWICK_BINARY chooses the daemon binary (default: build/tarnwick).
"""
import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))

from rig import SERVER_1, SERVER_2, Rig  # noqa: E402
from smtp_client import LineClient  # noqa: E402

MAILS = 5
MESSAGE = "From: a@b.test\r\nTo: user@example.test\r\nSubject: batch\r\n\r\n" + "body line\r\n" * 100


def one_batch(rig):
    """Seconds from connect to the proxy's 221."""
    start = time.monotonic()
    client = LineClient.connect(rig, SERVER_1)
    client.reply()
    client.command("EHLO client.test")
    for n in range(MAILS):
        client.command("MAIL FROM:<a@b.test>")
        client.command(f"RCPT TO:<user{n}@example.test>")
        client.command("DATA")
        client.send_raw(MESSAGE + ".\r\n")
        if not client.reply()[0].startswith("250"):
            raise RuntimeError("mail not accepted")
    client.command("QUIT")
    elapsed = time.monotonic() - start
    client.close()
    return elapsed


def median_batch(rig, batches):
    one_batch(rig)  # warm-up
    return statistics.median(one_batch(rig) for _ in range(batches))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--batches", type=int, default=5)
    options = parser.parse_args()
    rig = Rig()
    try:
        rig.write_policy("smtp_relay_domain", "example.test 198.18.2.25\n")
        rig.write_policy("antivirus", "1 0 x 1 0 0 0 1\n")  # virus check off
        rig.write_policy("antispam", "0 0 5 1 0 0 0 0 0 0 0\n")  # spam scoring off
        rig.start_server(SERVER_1, "--quiet")
        rig.start_server(SERVER_2, "--quiet")
        rig.start_daemon()
        alone = median_batch(rig, options.batches)
        reader = rig.start_event_reader()
        try:
            blocked = median_batch(rig, options.batches)
        finally:
            reader.stop()
        print(f"{MAILS} captured mails over one connection, median of {options.batches} batches")
        print(f"  no event reader            {alone:7.3f} s")
        print(f"  reader blocked in msgrcv   {blocked:7.3f} s")
        print(f"  ratio {blocked / alone:.2f}")
    finally:
        rig.close()


if __name__ == "__main__":
    main()
