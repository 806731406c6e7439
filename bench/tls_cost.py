"""What TLS on both legs costs: relay throughput with TLS ÷ the same without
(20 clients, 10 KB mails, a server answering 20 ms after each command), the
CPU the daemon and its sessions spend per mail with and without TLS (the
difference is the two handshakes and the encryption of one mail) beside
what those handshakes cost by themselves (the daemon's two contexts shaking
hands in memory in one process, bench/tls_handshake_cost.cpp), and the
private memory of an idle session that has started TLS beside a plain one.
Prints figures; passes or fails nothing.

  /usr/bin/python3 bench/tls_cost.py [--seconds N]
"""
import argparse
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))

from certificates import make_certificate  # noqa: E402
from relay_throughput import LOAD, MAIL_SIZE, SINK, cpu_seconds, session_child, settle, uss_of  # noqa: E402
from rig import SERVER_1, Rig  # noqa: E402

CLIENTS, DELAY_MS = 20, 20
HANDSHAKE_COST = os.path.join(os.path.dirname(LOAD), "tls_handshake_cost")
HANDSHAKES_MEASURED = 2000


def handshakes_own_cost(proxy_files, folder):
    """CPU milliseconds of one connection's two handshakes, measured alone."""
    settings = os.path.join(folder, "settings")
    os.makedirs(settings, exist_ok=True)
    for source, name in zip(proxy_files, ("cert.pem", "key.pem")):
        shutil.copy(source, os.path.join(settings, name))
    os.chmod(os.path.join(settings, "key.pem"), 0o600)
    with open(os.path.join(settings, "server"), "w") as f:
        f.write("opportunistic\n")
    out = subprocess.run([HANDSHAKE_COST, settings, str(HANDSHAKES_MEASURED)], capture_output=True, text=True,
                         check=True).stdout
    return float(out)


def start_sink(rig, tls_files):
    extra = ["--tls", *tls_files] if tls_files else []
    process = subprocess.Popen(["nsenter", f"--net={rig.inet_ns}", "--", SINK, SERVER_1, str(DELAY_MS), "25", *extra],
                               stdout=subprocess.PIPE)
    if process.stdout.readline().strip() != b"ready":
        raise RuntimeError("sink did not start")
    return process


def run_load(rig, seconds, tls):
    daemon = rig.daemon_pid()
    before = cpu_seconds(daemon)
    argv = [LOAD, SERVER_1, "25", str(CLIENTS), str(seconds), str(MAIL_SIZE)] + (["--tls"] if tls else [])
    out = subprocess.run(["nsenter", f"--net={rig.lan_ns}", "--", *argv], capture_output=True, text=True,
                         check=True).stdout
    mails, refused, failed, elapsed, rate = out.split()
    settle(rig)
    return float(rate), int(mails), int(failed), (cpu_seconds(daemon) - before) / max(int(mails), 1)


def idle_session_uss(rig, tls):
    with rig.lan():
        sock = socket.socket()
    sock.connect((SERVER_1, 25))
    sock.recv(512)
    if tls:
        sock.sendall(b"EHLO bench.test\r\n")
        sock.recv(4096)
        sock.sendall(b"STARTTLS\r\n")
        sock.recv(512)
        context = ssl.create_default_context()
        context.check_hostname, context.verify_mode = False, ssl.CERT_NONE
        sock = context.wrap_socket(sock)
        sock.sendall(b"EHLO bench.test\r\n")
        sock.recv(4096)
    try:
        return uss_of(session_child(rig))
    finally:
        sock.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=8)
    options = parser.parse_args()
    rig = Rig()
    folder = tempfile.mkdtemp(prefix="tarnwick-bench-cert-")
    try:
        proxy_files = make_certificate(folder, "mx.example.test")
        sink_files = make_certificate(folder, "sink.test")
        rig.write_policy("smtp_relay_ip", "198.19.0.0 255.255.255.0\n")
        figures = {}
        for tls in (False, True):
            if tls:
                rig.install_tls(*proxy_files, server="opportunistic")
            else:
                rig.remove_tls()
            rig.start_daemon()
            sink = start_sink(rig, sink_files if tls else None)
            try:
                run_load(rig, 1, tls)  # warm-up
                figures[tls] = run_load(rig, options.seconds, tls) + (idle_session_uss(rig, tls),)
            finally:
                sink.kill()
                sink.wait()
        print(f"TLS on both legs, {CLIENTS} clients, {MAIL_SIZE // 1024} KB mails, server {DELAY_MS} ms away, "
              f"{options.seconds} s each:")
        for tls, label in ((False, "plain"), (True, "TLS both legs")):
            rate, mails, failed, cpu, uss = figures[tls]
            print(f"  {label:14} {rate:8.1f} mails/s ({mails} mails, {failed} failed), CPU per mail "
                  f"{cpu * 1000:6.2f} ms, idle session USS {uss} kB")
        print(f"  throughput TLS/plain: {figures[True][0] / figures[False][0]:.3f}")
        per_connection = (figures[True][3] - figures[False][3]) * 1000
        own = handshakes_own_cost(proxy_files, folder)
        print(f"  CPU per connection for TLS (two handshakes and one mail's encryption): {per_connection:.2f} ms")
        print(f"  the two handshakes by themselves (in memory, one process): {own:.2f} ms; "
              f"per connection / by themselves: {per_connection / own:.2f}")
        print(f"  idle session with TLS: {figures[True][4]} kB beside {figures[False][4]} kB plain")
    finally:
        rig.close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
