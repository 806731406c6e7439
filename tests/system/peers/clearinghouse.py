"""A test checksum clearinghouse: takes the 124-byte query datagrams on UDP
port 1153, checks the check byte, descrambles them, writes one line per query
("BODY FUZZY1 FUZZY2", "-" for an absent text) to the log file and answers
"1" (bulk) when the body text is listed (or "*" is), else "0". Prints "ready".

Usage: clearinghouse.py ADDRESS LOG [BODY ...]
"""
import socket
import sys

PORT = 1153
SIZE = 124


def odd_parity(byte):
    return bin(byte).count("1") % 2 == 1


def text_at(plain, offset):
    length = plain[offset]
    return plain[offset + 1:offset + 1 + 32].decode("latin-1") if length == 32 else "-"


def main():
    address, log, bulk = sys.argv[1], sys.argv[2], set(sys.argv[3:])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, PORT))
    print("ready", flush=True)
    while True:
        datagram, peer = sock.recvfrom(512)
        if len(datagram) != SIZE:
            continue
        copy = bytearray(datagram)
        copy[120] = 0
        if sum(odd_parity(b) for b in copy) % 256 != datagram[120]:
            continue
        plain = bytearray(datagram)
        for k in range(4, 120):
            plain[k] = (datagram[k] - datagram[k % 4]) % 256
        body, fuzzy1, fuzzy2 = text_at(plain, 16), text_at(plain, 50), text_at(plain, 84)
        with open(log, "a") as f:
            f.write(f"{body} {fuzzy1} {fuzzy2}\n")
        sock.sendto(b"1\n" if "*" in bulk or body in bulk else b"0\n", peer)


if __name__ == "__main__":
    main()
