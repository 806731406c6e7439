"""Shows the proxy at work in a virtual appliance: the real daemon behind a
netfilter redirect, real SMTP servers on the internet side that offer
STARTTLS, the real clamd and the real spamd, with the scan sizes that `make
install` ships (install/scan_size). The proxy offers TLS to clients and uses
it with servers that offer it. swaks sends six mails from the LAN to the
relay domain example.test (served by 198.18.2.25): a clean one, one carrying
the EICAR test virus, one of 3 MiB with EICAR inside a zip attachment, one
larger than the 25 MiB capture limit, one that spamd's GTUBE rule calls spam,
and a clean one sent with STARTTLS. The server's mailbox,
spamd's answer and the appliance's event queue show what became of each, and
which legs were encrypted.

  /usr/bin/python3 tools/demo.py          the six mails, then the appliance is removed
  /usr/bin/python3 tools/demo.py --hold   then keep it up for your own swaks runs
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))

from attachments import MIB, mail_with_attachment  # noqa: E402
from certificates import make_certificate  # noqa: E402
from rig import LAN_CLIENT, PROJECT, SERVER_1, SERVER_2, Rig  # noqa: E402

EVENTS = os.path.join(PROJECT, "build", "tarnwick-events")
SCAN_SIZE = os.path.join(PROJECT, "install", "scan_size")  # what make install puts where none is

EICAR = r"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
GTUBE = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X"
# Each mail's road in words, as the proxy should take it.
ROADS = [
    "captured (example.test is a protected domain); clamd finds nothing; spamd scores it below the threshold; "
    "delivered to the domain's server with its score in the subject; the proxy answers 250 itself",
    "captured; clamd finds EICAR; the policy's default replaces it by an HTML notice for the recipient; the proxy "
    "answers 250 itself, since the mail was dealt with (the notice went out in its place)",
    "captured whole (3 MiB is within the installed 25 MiB virus size); clamd finds EICAR inside the zip "
    "attachment; replaced by the notice as the mail before",
    "captured until it reached the 25 MiB capture limit, then passed through unscanned with [BIG] in its subject; "
    "the final 250 is the real server's",
    "captured; no virus; spamd's GTUBE rule scores it over 1000; delivered tagged as spam with its score; the proxy "
    "answers 250 itself",
    "the client asks for STARTTLS and the proxy answers it with its own certificate; then as the clean mail: captured, "
    "scanned and delivered, over TLS to the domain's server too",
]


def plain(subject, body):
    return f"From: Alice <alice@lan.test>\nTo: Bob <bob@example.test>\nSubject: {subject}\n\n{body}"


def attached(subject, size, infected):
    return mail_with_attachment(size, subject=subject, sender="alice@lan.test", recipient="bob@example.test",
                                infected=infected)


MAILS = [
    ("a clean mail", "Hello", plain("Hello", "Hello Bob,\nsee you at noon.\n")),
    ("a mail carrying the EICAR test virus", "Invoice",
     plain("Invoice", f"Please pay the attached invoice.\n{EICAR}\n")),
    ("a 3 MiB mail with EICAR inside a zip attachment", "Figures", attached("Figures", 3 * MIB, True)),
    ("a mail larger than the 25 MiB capture limit", "Big report", attached("Big report", 26 * MIB, False)),
    ("a mail that spamd calls spam", "Cheap offer", plain("Cheap offer", f"Buy now!\n{GTUBE}\n")),
    ("a clean mail sent with STARTTLS", "Over TLS", plain("Over TLS", "Hello Bob,\nthis one went encrypted.\n")),
]
# What each mail should become at the server: (whether something arrives, a text its header must hold;
# the clean mail carries its score, as the score tag is on).
EXPECTED = [(True, "] Hello"), (True, "Subject: ---virus--- Invoice"), (True, "Subject: ---virus--- Figures"),
            (True, "Subject: [BIG] Big report"),
            (True, "Subject: ---spam--- [score: "), (True, "] Over TLS")]


def decoded(lines):
    """Event lines in words, as tarnwick-events prints them."""
    if not lines:
        return []
    return subprocess.run([EVENTS, "--decode"], input="".join(line + "\n" for line in lines), capture_output=True,
                          text=True, check=True).stdout.splitlines()


def hold(rig, events, trace_file):
    """Until Ctrl-C: the operator's own mails' trace lines go to trace_file and
    their event lines, decoded, to the screen."""
    rig.syslog.clear()
    shown, written = len(events.lines), 0
    try:
        with open(trace_file, "w") as trace:
            while True:
                records = rig.log_records()
                for record in records[written:]:
                    trace.write(record.split(": ", 1)[-1].rstrip("\n") + "\n")
                trace.flush()
                written = len(records)
                taken = events.lines[shown:]
                shown += len(taken)
                for line in decoded(taken):
                    print("event:", line, flush=True)
                time.sleep(0.5)
    finally:
        os.unlink(trace_file)


def banner(text):
    print(f"\n=== {text} " + "=" * max(0, 72 - len(text)))


def send(rig, subject, mail):
    """Sends one mail with swaks (with STARTTLS for the mail that asks for it);
    returns the replies swaks was given and whether its leg was encrypted."""
    with tempfile.NamedTemporaryFile("w", suffix=".eml", delete=False, newline="") as f:
        f.write(mail)
    tls = ["--tls"] if "TLS" in subject else []
    result = rig.run_in_lan(["swaks", "--server", SERVER_1, "--helo", "lan-client.test", "--from", "alice@lan.test",
                             "--to", "bob@example.test", "--data", f"@{f.name}", "--suppress-data", *tls],
                            capture_output=True, text=True, timeout=120)
    os.unlink(f.name)
    replies = [line for line in result.stdout.splitlines() if line.startswith(("<-", "<~", "**"))]
    return replies, "TLS started" in result.stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--hold", action="store_true", help="keep the appliance running until Ctrl-C")
    options = parser.parse_args()
    rig = Rig()
    certificates = tempfile.mkdtemp(prefix="tarnwick-demo-cert-")
    roads_as_expected = True
    try:
        rig.start_clamd()
        rig.start_spamd()
        server_certificate = ":".join(make_certificate(certificates, "mx.test"))
        rig.install_tls(*make_certificate(certificates, "mx.example.test"), server="opportunistic")
        rig.start_server(SERVER_1, "--extensions", "--tls", server_certificate)
        domain_server = rig.start_server(SERVER_2, "--tls", server_certificate)
        rig.write_policy("smtp_relay_domain", "example.test 198.18.2.25\n")
        with open(SCAN_SIZE) as f:
            scan_size = f.read()
        rig.write_policy("scan_size", scan_size)
        rig.write_policy("antispam", "1 1 5 1 1 1 0 0 0 0 0\n\n---spam---\n")
        rig.start_daemon(channels=(2, 3))
        events = rig.start_event_reader()
        banner(f"appliance up: LAN client {LAN_CLIENT}; example.test served by {SERVER_2}; clamd; spamd; the daemon")
        print(f"policy: smtp_relay_domain 'example.test 198.18.2.25', scan_size {scan_size.strip()!r} (as installed: "
              "spam scoring to 512 KiB, virus check and capture to 25 MiB), "
              "antivirus defaults (notify), antispam '1 1 5 1 1 1 0 0 0 0 0' (spamd, threshold 5, score tag)")
        print("TLS: /etc/tarnwick/tls holds a certificate for mx.example.test (offered to clients) and "
              "'server' says opportunistic (used with servers that offer STARTTLS)")
        seen = 0
        for (title, subject, mail), (arrives, header_text), road in zip(MAILS, EXPECTED, ROADS):
            rig.syslog.clear()
            banner(f"sending {title}")
            print(f"its road: {road}")
            encrypted_before = set(domain_server.tls_connections())
            replies, client_tls = send(rig, subject, mail)
            print("what swaks was told:\n  " + "\n  ".join(replies))
            time.sleep(0.3)
            server_tls = bool(set(domain_server.tls_connections()) - encrypted_before)
            print(f"encrypted: LAN client to proxy {'yes (STARTTLS)' if client_tls else 'no'}; proxy to {SERVER_2} "
                  f"{'yes (STARTTLS)' if server_tls else 'no'}")
            messages = domain_server.messages()[seen:]
            seen += len(messages)
            for message in messages:
                header = message["data"].split("\r\n\r\n", 1)[0]
                print(f"the server at {SERVER_2} received for {', '.join(message['rcpt_tos'])}:")
                print("  " + header.replace("\r\n", "\n  "))
                body = message["data"].split("\r\n\r\n", 1)[-1]
                print(f"  ({len(message['data'])} bytes; the body begins {body[:70]!r})")
            if not messages:
                print(f"the server at {SERVER_2} received nothing for it")
            road_ok = bool(messages) == arrives and all(header_text in m["data"] for m in messages) and server_tls
            if "TLS" in subject:
                road_ok &= client_tls
            roads_as_expected &= road_ok
            spamd_said = [record.split(": ", 2)[-1].strip() for record in rig.log_records()
                          if "check_spam: score" in record or "check_spam rule:" in record]
            print("what spamd reported:", "; ".join(spamd_said) or "not asked (virus found, or too large to scan)")
            time.sleep(0.3)
            print("event lines (recipient, spam value, virus value: 0 check off, 2 check on and no verdict, "
                  "3 found):", events.lines[:] or "none")
            for line in decoded(events.lines):
                print("  decoded:", line)
            events.lines.clear()
            print("trace lines of this mail (channels 2 and 3; each begins with the daemon's process id, a colon, "
                  "the session's process id and a colon):")
            for record in rig.log_records():
                print("  " + record.split(": ", 1)[-1].rstrip("\n"))
            print("road as expected" if road_ok else "ROAD DIFFERS from the above")
        if options.hold:
            trace_file = os.path.join(tempfile.gettempdir(), f"tarnwick-demo-trace-{os.getpid()}.log")
            banner("appliance held; send your own mail from the LAN with:")
            print(f"  nsenter --net={rig.lan_ns} -- swaks --server {SERVER_1} --to someone@example.test [--tls]")
            print(f"  the relay-domain server's record: {domain_server.record_path}")
            print(f"  trace lines (channels 2 and 3, \"DAEMON-PID:SESSION-PID: text\"): tail -f {trace_file}")
            print("  event lines are printed here, decoded, as this demo's reader takes them from the queue (a second")
            print("  reader such as tarnwick-events would compete with it for each line)")
            print("Ctrl-C ends the appliance.", flush=True)
            hold(rig, events, trace_file)
        return 0 if roads_as_expected else 1
    except KeyboardInterrupt:
        print("\nappliance removed.")
        return 0 if roads_as_expected else 1
    finally:
        rig.close()
        shutil.rmtree(certificates, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
