"""Writes a corpus of mixed mail for the checksum benchmark: plain text,
multipart with quoted-printable and base64 parts, HTML with links and
content-id references, image attachments. Deterministic (seeded).

  /usr/bin/python3 bench/make_corpus.py DIR MEGABYTES
"""
import base64
import os
import quopri
import random
import sys

WORDS = ("offer price meeting report figures quarter team please attached invoice dear hello regards "
         "market order shipping account update review project budget schedule weekly numbers").split()


def sentence(rng, words=12):
    return " ".join(rng.choice(WORDS) for _ in range(words)).capitalize() + "."


def paragraph(rng, lines):
    return "\n".join(sentence(rng) for _ in range(lines)) + "\n"


def html(rng, lines):
    rows = "".join(f'<tr><td class="c{i}"><a href="http://www.shop{i % 7}.example.com/item?id={i}">'
                   f'{sentence(rng, 6)}</a></td><td><img src="cid:img{i}@example" width="{i}"></td></tr>\n'
                   for i in range(lines))
    return f"<html><head><title>News</title></head><body bgcolor=\"white\">\n<table>\n{rows}</table></body></html>\n"


def plain_mail(rng, size):
    body = paragraph(rng, max(1, size // 90))
    return f"From: a@b.test\nTo: c@d.test\nSubject: {sentence(rng, 4)}\n\n{body}"


def multipart_mail(rng, size):
    text = paragraph(rng, max(1, size // 300))
    qp = quopri.encodestring(("Caf\u00e9 = " + text).encode("latin-1")).decode()
    page = html(rng, max(1, size // 600))
    b64_html = base64.encodebytes(page.encode()).decode()
    image = base64.encodebytes(rng.randbytes(max(64, size // 3))).decode()
    return ("From: a@b.test\nTo: c@d.test\nSubject: multipart\nMIME-Version: 1.0\n"
            "Content-Type: multipart/mixed; boundary=\"outer boundary\"\n\npreamble\n"
            "--outer boundary\nContent-Type: multipart/alternative; boundary=inner\n\n"
            f"--inner\nContent-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\n{qp}\n"
            f"--inner\nContent-Type: text/html\nContent-Transfer-Encoding: base64\n\n{b64_html}\n--inner--\n"
            f"--outer boundary\nContent-Type: image/png\nContent-Transfer-Encoding: base64\n\n{image}\n"
            "--outer boundary--\nepilogue\n")


def html_mail(rng, size):
    return f"From: a@b.test\nSubject: news\nContent-Type: text/html\n\n{html(rng, max(1, size // 150))}"


def main():
    directory, megabytes = sys.argv[1], float(sys.argv[2])
    os.makedirs(directory, exist_ok=True)
    rng = random.Random(1153)
    kinds = (plain_mail, multipart_mail, html_mail)
    written, n = 0, 0
    while written < megabytes * 1024 * 1024:
        size = rng.choice((2_000, 8_000, 30_000, 120_000, 400_000))
        mail = kinds[n % 3](rng, size)
        path = os.path.join(directory, f"mail{n:05d}.eml")
        with open(path, "w", encoding="latin-1") as f:
            f.write(mail)
        written += len(mail)
        n += 1
    print(f"{n} mails, {written / 1024 / 1024:.1f} MB in {directory}")


if __name__ == "__main__":
    main()
