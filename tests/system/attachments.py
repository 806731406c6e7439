"""Mails that carry a zip attachment of a given size, with or without the
EICAR test file inside (in a zip within the zip when nested): the tests',
the demo's and the benchmarks' real-sized mail."""
import base64
import io
import random
import zipfile

EICAR = r"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
MIB = 1024 * 1024
LINE_BYTES = 57  # a base64 line of 76 characters and its CR LF carries 57 bytes


def zipped(members):
    """A zip archive of (name, bytes) members, as a mail program attaches one."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, content in members:
            archive.writestr(name, content)
    return out.getvalue()


def report_archive(size, infected=True, nested=False, seed=0):
    """A zip of about size bytes: incompressible figures and, when infected,
    the EICAR file."""
    members = [("figures.dat", random.Random(seed * 7919 + size).randbytes(size))]
    if infected:
        virus = ("invoice.com", EICAR.encode())
        members.append(("invoice.zip", zipped([virus])) if nested else virus)
    return zipped(members)


def mail_with_attachment(size, subject="Quarterly figures", sender="alice@b.test", recipient="user@example.test",
                         **archive):
    """A MIME mail of about size bytes (CR LF lines) carrying a zip attachment."""
    encoded = base64.b64encode(report_archive(max(size * LINE_BYTES // 78 - 1024, 0), **archive)).decode()
    lines = "\r\n".join(encoded[n:n + 76] for n in range(0, len(encoded), 76))
    return (f"From: Alice <{sender}>\r\nTo: Bob <{recipient}>\r\nSubject: {subject}\r\n"
            "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"part\"\r\n\r\n"
            "--part\r\nContent-Type: text/plain\r\n\r\nThe figures are attached.\r\n"
            "--part\r\nContent-Type: application/zip; name=\"figures.zip\"\r\nContent-Transfer-Encoding: base64\r\n"
            f"Content-Disposition: attachment; filename=\"figures.zip\"\r\n\r\n{lines}\r\n--part--\r\n")
