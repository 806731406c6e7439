"""Shows the proxy at work: a virtual appliance with the real daemon behind a
netfilter redirect and a real SMTP server on the internet side; swaks sends a
mail from the LAN, and the server's record shows what arrived.

  /usr/bin/python3 tools/demo.py          one mail, then the rig is removed
  /usr/bin/python3 tools/demo.py --hold   keep the appliance up for your own swaks runs
"""
import argparse
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))

from rig import LAN_CLIENT, SERVER_1, Rig  # noqa: E402

MESSAGE = """From: Alice <alice@lan.test>
To: Bob <bob@remote.test>
Subject: Hello through Tarnwick

This mail went from the LAN client to the real server at 198.18.1.25;
the firewall redirected it to the proxy, which relayed it.
.A line that begins with a dot survives as it is."""


def banner(text):
    print(f"\n=== {text} " + "=" * max(0, 70 - len(text)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--hold", action="store_true", help="keep the appliance running until Ctrl-C")
    options = parser.parse_args()
    rig = Rig()
    try:
        server = rig.start_server(SERVER_1, "--extensions")
        rig.write_policy("smtp_relay_ip", "198.19.0.0 255.255.255.0\n")
        rig.start_daemon(channels=(1, 2, 3))
        banner(f"appliance up: LAN client {LAN_CLIENT}, real server {SERVER_1}, proxy on port 25 behind the redirect")
        with tempfile.NamedTemporaryFile("w", suffix=".eml", delete=False) as f:
            f.write(MESSAGE)
        result = rig.run_in_lan(["swaks", "--server", SERVER_1, "--helo", "lan-client.test", "--from",
                                 "alice@lan.test", "--to", "bob@remote.test", "--data", f"@{f.name}"],
                                capture_output=True, text=True, timeout=60)
        os.unlink(f.name)
        banner("what swaks saw (the proxy's greeting and EHLO reply, the server's other replies)")
        print(result.stdout)
        time.sleep(0.3)
        banner("what the real server received on the proxied connection")
        connection = max(server.connections())
        print(server.received(connection))
        banner("the mail in the real server's mailbox")
        for message in server.messages():
            print(f"from {message['mail_from']} to {', '.join(message['rcpt_tos'])}:\n{message['data']}")
        banner("trace lines in the appliance's system log")
        for record in rig.log_records():
            print(record.rstrip("\n"))
        if options.hold:
            banner("appliance held; send your own mail from the LAN with:")
            print(f"  nsenter --net={rig.lan_ns} -- swaks --server {SERVER_1} --to someone@remote.test")
            print(f"  server record: {server.record_path}")
            print("Ctrl-C ends the appliance.")
            try:
                while True:
                    time.sleep(3600)
            except KeyboardInterrupt:
                pass
        return 0 if result.returncode == 0 and server.messages() else 1
    finally:
        rig.close()


if __name__ == "__main__":
    sys.exit(main())
