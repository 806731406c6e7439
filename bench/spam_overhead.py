"""What the spam step costs a captured 10 KB mail, against spamd's own time
for the same mail asked straight (a plain SYMBOLS request on its socket),
measured in one run. The step runs spamd, Bayes (a trained word list) and
the clearinghouse query; then the same with the sender call-back on against
a server that answers 50 ms late, which the step overlaps with spamd's
work; and the call-back's cost per mail with its cache warm against cold.
Prints figures; passes or fails nothing.

  /usr/bin/python3 bench/spam_overhead.py [--mails N]
"""
import argparse
import itertools
import os
import random
import socket
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))

from rig import SERVER_1, SERVER_2, SERVER_3, Rig  # noqa: E402
from smtp_client import LineClient  # noqa: E402

WORDS = ["meeting", "agenda", "minutes", "quarterly", "figures", "project", "schedule", "review", "budget", "team",
         "casino", "winner", "lottery", "discount", "prize"]


def mail(seed):
    chooser = random.Random(seed)
    body = ""
    while len(body) < 10 * 1024:
        body += " ".join(chooser.choice(WORDS) for _ in range(12)) + "\r\n"
    return (f"From: Alice <alice@sender.test>\r\nTo: Bob <user@example.test>\r\nSubject: report {seed}\r\n"
            f"Message-ID: <{seed}@sender.test>\r\n\r\n{body}")


def captured(rig, data, sender="alice@sender.test"):
    """Seconds from connect to the proxy's 250."""
    start = time.monotonic()
    client = LineClient.connect(rig, SERVER_1)
    client.reply()
    client.command("EHLO client.test")
    client.command(f"MAIL FROM:<{sender}>")
    client.command("RCPT TO:<user@example.test>")
    client.command("DATA")
    client.send_raw(data + ".\r\n")
    if not client.reply()[0].startswith("250"):
        raise RuntimeError("mail not accepted")
    elapsed = time.monotonic() - start
    client.command("QUIT")
    client.close()
    return elapsed


def spamd_straight(rig, data):
    """Seconds for spamd to answer a SYMBOLS request for the same mail."""
    body = data.replace("\r\n", "\n").encode()
    request = b"SYMBOLS SPAMC/1.3\r\nUser: root\r\nContent-length: %d\r\n\r\n" % len(body) + body
    start = time.monotonic()
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.connect(rig.path("tmp", "spamd"))
        sock.sendall(request)
        while sock.recv(65536):
            pass
    return time.monotonic() - start


def median_of(measure, rig, mails):
    measure(rig, mail(-1))  # warm-up
    return statistics.median(measure(rig, mail(n)) for n in range(mails))


def policy(rig, spam, sender=0):
    rig.write_policy("antispam", f"1 {1 if spam else 0} 500 1 0 1 0 1 0 {sender} 1\n\n---spam---\n")
    rig.start_daemon()


def call_back_cost(rig, mails):
    """The call-back's cost per mail against a sender's server that answers
    each command 300 ms late: every mail from another sender domain (each one
    probed: a cold cache) against every mail from the same sender (probed once,
    then answered from the cache), and the same mails without the call-back."""
    senders = {"cold": [f"alice@d{n}.cold.test" for n in range(mails + 1)], "warm": ["bob@warm.test"] * (mails + 1)}
    figures = {}
    for sender_check in (0, 1):
        policy(rig, spam=True, sender=sender_check)
        for name, addresses in senders.items():
            captured(rig, mail(-1), addresses[0])  # warm-up (and the warm sender's one probe)
            figures[name, sender_check] = statistics.median(
                captured(rig, mail(n), address) for n, address in enumerate(addresses[1:]))
    cold = figures["cold", 1] - figures["cold", 0]
    warm = figures["warm", 1] - figures["warm", 0]
    print(f"the sender call-back, its server answering 300 ms late, median of {mails}")
    print(f"  cold cache (a new sender domain each mail)  {cold * 1000:8.1f} ms per mail")
    print(f"  warm cache (the same sender each mail)      {warm * 1000:8.1f} ms per mail")
    print(f"  ratio warm/cold: {max(warm, 0.0) / cold:.3f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mails", type=int, default=20)
    options = parser.parse_args()
    rig = Rig()
    try:
        rig.start_spamd()
        rig.start_dns("--mx-host=sender.test,mx.sender.test,10", f"--host-record=mx.sender.test,{SERVER_3}",
                      "--mx-host=warm.test,mx.sender.test,10", f"--address=/cold.test/{SERVER_3}")
        rig.start_clearinghouse()
        rig.train_bayes([mail(10000 + n) for n in range(200)], [mail(20000 + n) for n in range(200)])
        rig.write_policy("smtp_relay_domain", "example.test 198.18.2.25\n")
        rig.write_policy("antivirus", "1 0 x 1 0 0 0 1\n")  # virus check off
        rig.start_server(SERVER_1, "--quiet")
        rig.start_server(SERVER_2, "--quiet")
        rig.start_server(SERVER_3, "--quiet", "--delay", "0.05")
        policy(rig, spam=False)
        unscored = median_of(captured, rig, options.mails)
        policy(rig, spam=True)
        scored = median_of(captured, rig, options.mails)
        policy(rig, spam=True, sender=1)
        # a sender of its own each mail: every mail makes its probe (none is kept yet)
        cold_senders = (f"alice@s{n}.cold.test" for n in itertools.count())
        with_sender = median_of(lambda r, data: captured(r, data, next(cold_senders)), rig, options.mails)
        straight = median_of(spamd_straight, rig, options.mails)
        step, step_sender = scored - unscored, with_sender - unscored
        print(f"captured 10 KB mails, median of {options.mails}")
        print(f"  spam step off                               {unscored * 1000:8.1f} ms")
        print(f"  spamd + Bayes + clearinghouse               {scored * 1000:8.1f} ms")
        print(f"  ... + sender call-back (server 50 ms late)  {with_sender * 1000:8.1f} ms")
        print(f"  spamd alone, SYMBOLS request straight       {straight * 1000:8.1f} ms")
        print(f"  spam step / spamd alone: {step / straight:.2f}   with the call-back: {step_sender / straight:.2f}")
        rig.stop_servers()
        rig.start_server(SERVER_1, "--quiet")
        rig.start_server(SERVER_2, "--quiet")
        rig.start_server(SERVER_3, "--quiet", "--delay", "0.3")
        call_back_cost(rig, options.mails)
    finally:
        rig.close()


if __name__ == "__main__":
    main()
