"""A spamd that stalls, on the appliance's spamd socket path.

Modes:
  silent          accepts, reads the request, never answers
  after-status    answers the status line, then nothing more
  trickle         answers one byte every --every seconds
Prints "ready" once it listens; runs until killed.
"""
import argparse
import os
import socket
import threading
import time

ANSWER = b"SPAMD/1.1 0 EX_OK\r\nContent-length: 5\r\nSpam: False ; 1.0 / 5.0\r\n\r\nRULES"


def serve(connection, mode, every):
    with connection:
        connection.settimeout(5)
        try:
            connection.recv(65536)
        except OSError:
            pass
        if mode == "after-status":
            connection.sendall(ANSWER.split(b"\r\n", 1)[0] + b"\r\n")
        elif mode == "trickle":
            for byte in ANSWER:
                connection.sendall(bytes([byte]))
                time.sleep(every)
        time.sleep(3600)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("path")
    parser.add_argument("mode", choices=["silent", "after-status", "trickle"])
    parser.add_argument("--every", type=float, default=20.0)
    options = parser.parse_args()
    if os.path.exists(options.path):
        os.unlink(options.path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(options.path)
    os.chmod(options.path, 0o666)
    listener.listen(5)
    print("ready", flush=True)
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=serve, args=(connection, options.mode, options.every), daemon=True).start()


if __name__ == "__main__":
    main()
