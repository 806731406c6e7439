"""A line-exact SMTP client for the tests: sends what it is told, returns replies as read."""
import socket


class LineClient:
    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(30)
        self.buffer = b""

    @classmethod
    def connect(cls, rig, server, port=25, source=None, namespace=None):
        """A client from the LAN (or namespace), from source; an IPv6 server takes an IPv6 client."""
        ipv6 = ":" in server
        if source is None:
            source = "fd00:19::10" if ipv6 else "198.19.0.10"
        with (namespace or rig.lan)():
            sock = socket.socket(socket.AF_INET6 if ipv6 else socket.AF_INET, socket.SOCK_STREAM)
            sock.bind((source, 0))
        sock.settimeout(30)
        sock.connect((server, port))
        return cls(sock)

    def send_raw(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode("latin-1"))

    def send(self, line):
        self.send_raw(line + "\r\n")

    def read_line(self):
        while b"\r\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                if self.buffer:
                    line, self.buffer = self.buffer, b""
                    return line.decode("latin-1")
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line.decode("latin-1")

    def reply(self):
        """One whole reply: its lines, up to the final one (or what came before the close)."""
        lines = []
        while True:
            line = self.read_line()
            if line is None:
                return lines
            lines.append(line)
            if len(line) <= 3 or line[3] != "-":
                return lines

    def command(self, line):
        self.send(line)
        return self.reply()

    def closed(self):
        """True when the proxy closed the connection (nothing more to read)."""
        try:
            return self.read_line() is None
        except (ConnectionResetError, socket.timeout):
            return False

    def close(self):
        self.sock.close()
