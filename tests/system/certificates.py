"""Self-signed certificates for the tests and the demo."""
import os
import subprocess


def make_certificate(folder, name):
    """A self-signed certificate for name and its key: the paths of the two PEM files in folder."""
    cert, key = os.path.join(folder, f"{name}-cert.pem"), os.path.join(folder, f"{name}-key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "2", "-subj", f"/CN={name}", "-keyout", key, "-out", cert], check=True,
                   capture_output=True)
    return cert, key
