"""How a lenient server reads a byte stream: any of CR LF, bare CR or bare LF ends a line.

Used to show that nothing before a client's own end of data can be read as
the end of data by such a server.
"""
import re

LINE_END = re.compile(r"\r\n|\r|\n")

SMUGGLED = "MAIL FROM:<evil@x.test>\r\nRCPT TO:<victim@elsewhere.test>\r\nDATA\r\nsmuggled\r\n"

# Fake ends of data that a lenient server might accept, each followed by a
# smuggled transaction; the client's own end of data comes last. ("\n.\r\n"
# is not among them: after a line ended by a bare LF, ".\r\n" is a line of
# its own and so the client's own end of data.)
PAYLOADS = [
    "\n.\n", "\r.\r", "\r\n.\n", "\r\n.\r\r\n", "\r.\n", "\n.\r", "\r\n.\r", "\n.\n\n.\n",
    "\r\r\n.\r\r\n", "\n..\n", "\r\n.\n\r\n", "\r.\r\n", "\n.\rX\n",
]
START_PAYLOADS = [".\n", ".\r", ".\r\r\n"]  # a fake end as the very first data line


def mail_data(payload, at_start=False):
    body = "Subject: smuggling probe\r\n\r\nbody"
    if at_start:
        return payload + SMUGGLED + "\r\n.\r\n"
    return body + payload + SMUGGLED + "\r\n.\r\n"


def lenient_transactions(stream):
    """The MAIL commands a lenient server would act on, in order."""
    transactions, in_data = [], False
    for line in LINE_END.split(stream):
        if in_data:
            if line == ".":
                in_data = False
            continue
        upper = line.upper()
        if upper.startswith("MAIL FROM"):
            transactions.append(line)
        elif upper == "DATA":
            in_data = True
    return transactions
