"""A real SMTP server (aiosmtpd) that records every byte in and out.

Runs inside the rig's internet namespace. Each event is one JSON line in the
record file: {"conn": N, "in": TEXT} for bytes received, {"conn": N, "out":
TEXT} for replies sent, {"conn": N, "message": {...}} for a received mail.
Texts are the raw bytes decoded as latin-1.

Options:
  --listen IP:PORT        where to listen (required)
  --record FILE           the record file (required)
  --refuse ADDR=CODE      refuse a recipient with 550 or 450 (repeatable)
  --refuse-sender ADDR=REPLY  answer MAIL FROM:<ADDR> with REPLY, or with a line of
                          its own when REPLY is a bare code (repeatable); a RCPT then gets 503
  --user NAME:PASSWORD    accept AUTH PLAIN/LOGIN for this user
  --tls CERT:KEY          advertise STARTTLS
  --greeting TEXT         greeting lines, separated by "|" (default "220 NAME ESMTP ready")
  --delay SECONDS         answer every command this late
  --extensions            also advertise PIPELINING, DSN and CHUNKING
  --final-8bitmime        end the EHLO reply with "250 8BITMIME"
  --quiet                 record nothing (for benchmarks)
  --die-in-data           drop the connection when mail content arrives after its 354
  --hold-rset SECONDS     answer RSET this late (commands that arrive meanwhile are recorded at once)
  --hold-quit SECONDS     answer QUIT this late
  --two-line VERB         answer VERB with a reply of two lines (repeatable; DATA: both its replies)
  --refuse-data REPLY     answer the end of a mail with this reply instead of taking it
  --silent-after-data     never answer the end of a mail (the mail is recorded)
  --greeting-delay SECS   greet this late
  --no-ehlo               refuse EHLO with 502 (HELO still works)
  --broken-tls            offer STARTTLS (with --tls), answer it, then send no TLS at all and close
  --endless-reply VERB    answer VERB with "250-" lines that never end (200,000 of them, then silence)
  --long-line VERB=LENGTH open the reply to VERB (GREETING: the greeting) with a continuation line of
                          LENGTH characters, its code the reply's own (repeatable)
  --inject-behind-starttls TEXT  send TEXT (lines separated by "|") in plain text right behind the 220 to STARTTLS
TLS sessions are recorded as {"conn": N, "tls": VERSION} once the handshake is done.
"""
import argparse
import asyncio
import collections
import itertools
import json
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

COUNTER = itertools.count(1)
ENDLESS_LINES = 200000
LOCK = threading.Lock()


class Recorder:
    def __init__(self, path, quiet):
        self.file = None if quiet else open(path, "a", encoding="utf-8")

    def write(self, event):
        if self.file is None:
            return
        with LOCK:
            self.file.write(json.dumps(event) + "\n")
            self.file.flush()


class Handler:
    def __init__(self, options, recorder):
        self.refused = dict(item.split("=", 1) for item in options.refuse)
        self.refused_senders = dict(item.split("=", 1) for item in options.refuse_sender)
        self.extensions = options.extensions
        self.final_8bitmime = options.final_8bitmime
        self.refuse_data = options.refuse_data
        self.silent_after_data = options.silent_after_data
        self.recorder = recorder

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self.extensions:
            for extension in ("PIPELINING", "DSN", "CHUNKING"):
                responses.insert(-1, "250-" + extension)
        if self.final_8bitmime:
            responses = [line for line in responses if "8BITMIME" not in line and line != "250 HELP"]
            responses[-1] = responses[-1].replace("250 ", "250-", 1)
            responses.append("250 8BITMIME")
        return responses

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        reply = self.refused_senders.get(address)
        if reply:
            return f"{reply} <{address}> not taken as a sender by test server" if reply.isdigit() else reply
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        code = self.refused.get(address)
        if code:
            return f"{code} <{address}> refused by test server"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.refuse_data:
            return self.refuse_data
        self.recorder.write({"conn": server.conn_id, "message": {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "data": envelope.original_content.decode("latin-1"),
            "peer": session.peer[0] if session.peer else None,
        }})
        if self.silent_after_data:
            await asyncio.sleep(3600)
        return "250 2.0.0 Message queued"


class RecordingSMTP(SMTP):
    # Content lines longer than the standard's 1000 characters are taken, so
    # that tests can show what the proxy makes of them; so are long commands.
    line_length_limit = 65536
    command_size_limit = 8192

    def __init__(self, *args, greeting=None, delay=0.0, recorder=None, die_in_data=False, hold_rset=0.0,
                 two_line=(), greeting_delay=0.0, no_ehlo=False, broken_tls=False, hold_quit=0.0,
                 inject_behind_starttls=None, endless_reply=(), long_line=(), **kwargs):
        super().__init__(*args, **kwargs)
        self.command_size_limits = collections.defaultdict(lambda: self.command_size_limit)
        self.conn_id = next(COUNTER)
        self.custom_greeting = greeting
        self.greeted = False
        self.delay = delay
        self.recorder = recorder
        self.die_in_data = die_in_data
        self.hold_rset = hold_rset
        self.two_line = set(two_line)
        self.greeting_delay = greeting_delay
        self.no_ehlo = no_ehlo
        self.broken_tls = broken_tls
        self.hold_quit = hold_quit
        self.inject_behind_starttls = inject_behind_starttls
        self.endless_reply = set(endless_reply)
        self.long_line = {verb: int(length) for verb, length in (item.split("=", 1) for item in long_line)}
        self.in_data = False
        self.verb = None

    async def smtp_RSET(self, arg):
        self.verb = "RSET"
        if self.hold_rset:
            await asyncio.sleep(self.hold_rset)
        await super().smtp_RSET(arg)

    async def smtp_EHLO(self, arg):
        self.verb = "EHLO"
        if self.no_ehlo:
            await self.push("502 5.5.1 EHLO not offered here")
            return
        await super().smtp_EHLO(arg)

    async def smtp_HELO(self, arg):
        self.verb = "HELO"
        await super().smtp_HELO(arg)

    async def smtp_MAIL(self, arg):
        self.verb = "MAIL"
        await super().smtp_MAIL(arg)

    async def smtp_RCPT(self, arg):
        self.verb = "RCPT"
        await super().smtp_RCPT(arg)

    async def smtp_DATA(self, arg):
        self.verb = "DATA"
        await super().smtp_DATA(arg)

    async def smtp_NOOP(self, arg):
        self.verb = "NOOP"
        await super().smtp_NOOP(arg)

    async def smtp_STARTTLS(self, arg):
        self.verb = "STARTTLS"
        if self.broken_tls:
            await self.push("220 Ready to start TLS")
            self.transport.write(b"this is no TLS record\r\n")
            self.transport.close()
            return
        await super().smtp_STARTTLS(arg)
        self.recorder.write({"conn": self.conn_id, "tls": self.transport.get_extra_info("ssl_object").version()})

    async def smtp_QUIT(self, arg):
        self.verb = "QUIT"
        if self.hold_quit:
            await asyncio.sleep(self.hold_quit)
        await super().smtp_QUIT(arg)

    def data_received(self, data):
        self.recorder.write({"conn": self.conn_id, "in": data.decode("latin-1")})
        if self.die_in_data and self.in_data:
            self.transport.abort()
            return
        super().data_received(data)

    async def push_endless(self):
        """Continuation lines and no final line; not recorded (there are too many)."""
        line = b"250-" + b"x" * 70 + b"\r\n"
        for _ in range(ENDLESS_LINES // 100):
            self._writer.write(line * 100)
            await self._writer.drain()
        await asyncio.sleep(3600)

    async def push(self, status):
        if self.greeted and self.verb in self.endless_reply:
            await self.push_endless()
            return
        if not self.greeted:
            self.greeted = True
            if self.greeting_delay:
                await asyncio.sleep(self.greeting_delay)
            if self.custom_greeting:
                status = self.custom_greeting
        elif self.delay:
            await asyncio.sleep(self.delay)
        text = status.decode("latin-1") if isinstance(status, bytes) else status
        if self.verb == "STARTTLS" and self.inject_behind_starttls and text.startswith("220"):
            text = status = text + "\r\n" + self.inject_behind_starttls.replace("|", "\r\n")
        if self.verb in self.two_line and "\r\n" not in text and len(text) > 3:
            text = f"{text[:3]}-{self.verb} reply follows\r\n{text}"
            status = text
        long_line = self.long_line.get(self.verb or "GREETING")
        if long_line and len(text) > 3:
            text = f"{text[:3]}-{'x' * (long_line - 4)}\r\n{text}"
            status = text
        self.in_data = text.startswith("354")
        self.recorder.write({"conn": self.conn_id, "out": text + "\r\n"})
        await super().push(status)


def make_authenticator(user):
    name, password = user.split(":", 1)

    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = isinstance(auth_data, LoginPassword) and auth_data.login.decode() == name \
            and auth_data.password.decode() == password
        return AuthResult(success=ok, handled=False)

    return authenticate


class RecordingController(Controller):
    def __init__(self, handler, options, recorder, **kwargs):
        self.options = options
        self.recorder = recorder
        super().__init__(handler, **kwargs)

    def factory(self):
        greeting = self.options.greeting.replace("|", "\r\n") if self.options.greeting else None
        return RecordingSMTP(self.handler, greeting=greeting, delay=self.options.delay, recorder=self.recorder,
                             die_in_data=self.options.die_in_data, hold_rset=self.options.hold_rset,
                             two_line=self.options.two_line, greeting_delay=self.options.greeting_delay,
                             no_ehlo=self.options.no_ehlo, broken_tls=self.options.broken_tls,
                             hold_quit=self.options.hold_quit,
                             inject_behind_starttls=self.options.inject_behind_starttls,
                             endless_reply=self.options.endless_reply, long_line=self.options.long_line,
                             **self.SMTP_kwargs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--refuse", action="append", default=[])
    parser.add_argument("--refuse-sender", action="append", default=[])
    parser.add_argument("--user")
    parser.add_argument("--tls")
    parser.add_argument("--greeting")
    parser.add_argument("--delay", type=float, default=0.0)
    parser.add_argument("--extensions", action="store_true")
    parser.add_argument("--quiet", action="store_true")
    parser.add_argument("--final-8bitmime", action="store_true")
    parser.add_argument("--die-in-data", action="store_true")
    parser.add_argument("--hold-rset", type=float, default=0.0)
    parser.add_argument("--two-line", action="append", default=[])
    parser.add_argument("--refuse-data")
    parser.add_argument("--silent-after-data", action="store_true")
    parser.add_argument("--greeting-delay", type=float, default=0.0)
    parser.add_argument("--no-ehlo", action="store_true")
    parser.add_argument("--broken-tls", action="store_true")
    parser.add_argument("--hold-quit", type=float, default=0.0)
    parser.add_argument("--inject-behind-starttls")
    parser.add_argument("--endless-reply", action="append", default=[])
    parser.add_argument("--long-line", action="append", default=[])
    options = parser.parse_args()
    host, port = options.listen.rsplit(":", 1)
    recorder = Recorder(options.record, options.quiet)
    kwargs = {"hostname": host, "port": int(port), "server_hostname": "mx.test",
              "ident": "ESMTP test server", "data_size_limit": 52428800, "enable_SMTPUTF8": False,
              "decode_data": False}
    smtp_kwargs = {"auth_require_tls": False}
    if options.user:
        smtp_kwargs["authenticator"] = make_authenticator(options.user)
    if options.tls:
        cert, key = options.tls.split(":", 1)
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(cert, key)
        smtp_kwargs["tls_context"] = context
        smtp_kwargs["require_starttls"] = False
    controller = RecordingController(Handler(options, recorder), options, recorder, **kwargs,
                                     **smtp_kwargs)
    controller.start()
    print("ready", flush=True)
    try:
        sys.stdin.read()  # until the rig closes our standard input
    finally:
        controller.stop()


if __name__ == "__main__":
    main()
