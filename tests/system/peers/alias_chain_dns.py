"""A DNS server that answers every question for NAME.test with one alias,
"linkN.test" to "link(N+1).test", so that each alias needs a query of its
own: the endless chain that a resolver must cut. Answers on UDP port 53 of
the address given; prints "ready".

Usage: alias_chain_dns.py ADDRESS
"""
import socket
import struct
import sys


def encode(name):
    return b"".join(bytes([len(label)]) + label.encode() for label in name.split(".")) + b"\0"


def question_of(packet):
    position, labels = 12, []
    while packet[position]:
        length = packet[position]
        labels.append(packet[position + 1:position + 1 + length].decode())
        position += 1 + length
    return ".".join(labels), position + 5  # the name, and where the question ends


def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((sys.argv[1], 53))
    print("ready", flush=True)
    while True:
        packet, peer = sock.recvfrom(4096)
        name, end = question_of(packet)
        number = int(name.split(".")[0].removeprefix("link") or 0) if name.startswith("link") else 0
        target = encode(f"link{number + 1}.test")
        header = packet[:2] + struct.pack(">HHHHH", 0x8180, 1, 1, 0, 0)
        answer = b"\xc0\x0c" + struct.pack(">HHIH", 5, 1, 60, len(target)) + target
        sock.sendto(header + packet[12:end] + answer, peer)


if __name__ == "__main__":
    main()
