"""A self-signed certificate for 127.0.0.1, made in pure Python (no cryptography package on either
interpreter): an RSA key, the DER of a v3 certificate with the address as its subject alternative name,
signed with SHA-256. Good for a loopback TLS server and a client that trusts exactly this certificate."""
import base64
import datetime
import hashlib
import random


def _der(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + content


def _int(v):
    return _der(0x02, v.to_bytes(v.bit_length() // 8 + 1, "big"))


def _seq(*parts):
    return _der(0x30, b"".join(parts))


def _oid(dotted):
    nums = [int(x) for x in dotted.split(".")]
    out = bytes([40 * nums[0] + nums[1]])
    for n in nums[2:]:
        chunk = [n & 0x7F]
        while n > 0x7F:
            n >>= 7
            chunk.append(0x80 | (n & 0x7F))
        out += bytes(reversed(chunk))
    return _der(0x06, out)


def _time(t):
    return _der(0x17, t.strftime("%y%m%d%H%M%SZ").encode())


def _probable_prime(bits, rng):
    small = [p for p in range(3, 2000, 2) if all(p % q for q in range(3, int(p ** 0.5) + 1, 2))]
    while True:
        n = rng.getrandbits(bits) | (3 << (bits - 2)) | 1
        if any(n % p == 0 for p in small):
            continue
        d, s = n - 1, 0
        while d % 2 == 0:
            d, s = d // 2, s + 1
        for _ in range(20):
            x = pow(rng.randrange(2, n - 1), d, n)
            if x in (1, n - 1):
                continue
            for _ in range(s - 1):
                x = pow(x, 2, n)
                if x == n - 1:
                    break
            else:
                break
        else:
            return n


def _pem(label, der):
    text = base64.encodebytes(der).decode().replace("\n", "")
    lines = [text[i:i + 64] for i in range(0, len(text), 64)]
    return "-----BEGIN %s-----\n%s\n-----END %s-----\n" % (label, "\n".join(lines), label)


def make(address="127.0.0.1"):
    """(certificate PEM, private key PEM) for `address`, valid from a day ago for a week."""
    rng = random.SystemRandom()
    e = 65537
    while True:
        p, q = _probable_prime(1024, rng), _probable_prime(1024, rng)
        phi = (p - 1) * (q - 1)
        if p != q and phi % e:
            break
    n, d = p * q, pow(e, -1, phi)
    rsa = _seq(_oid("1.2.840.113549.1.1.1"), _der(0x05, b""))
    sha256_rsa = _seq(_oid("1.2.840.113549.1.1.11"), _der(0x05, b""))
    name = _seq(_der(0x31, _seq(_oid("2.5.4.3"), _der(0x0C, address.encode()))))
    now = datetime.datetime.now(datetime.timezone.utc)
    ip = bytes(int(x) for x in address.split("."))
    extensions = _der(0xA3, _seq(
        _seq(_oid("2.5.29.17"), _der(0x04, _seq(_der(0x87, ip)))),  # subjectAltName: the address
        _seq(_oid("2.5.29.19"), _der(0x01, b"\xff"), _der(0x04, _seq(_der(0x01, b"\xff")))),  # CA, critical
    ))
    tbs = _seq(_der(0xA0, _int(2)), _int(rng.getrandbits(63) + 1), sha256_rsa, name,
               _seq(_time(now - datetime.timedelta(days=1)), _time(now + datetime.timedelta(days=7))), name,
               _seq(rsa, _der(0x03, b"\x00" + _seq(_int(n), _int(e)))), extensions)
    digest_info = _seq(_seq(_oid("2.16.840.1.101.3.4.2.1"), _der(0x05, b"")), _der(0x04, hashlib.sha256(tbs).digest()))
    size = (n.bit_length() + 7) // 8
    padded = b"\x00\x01" + b"\xff" * (size - len(digest_info) - 3) + b"\x00" + digest_info
    signature = pow(int.from_bytes(padded, "big"), d, n).to_bytes(size, "big")
    cert = _seq(tbs, sha256_rsa, _der(0x03, b"\x00" + signature))
    key = _seq(_int(0), _int(n), _int(e), _int(d), _int(p), _int(q), _int(d % (p - 1)), _int(d % (q - 1)),
               _int(pow(q, -1, p)))
    return _pem("CERTIFICATE", cert), _pem("RSA PRIVATE KEY", key)
