"""Request signing: `SignatureV4.getHeaders` against the same steps written in Python (hashlib,
hmac, urllib) and against botocore's signer, one run, ratios printed (above 1: ours is faster).
    .venv/bin/python bench/clients_signer.py [calls]
"""

import hashlib
import hmac
import time
import timeit
from urllib.parse import quote, unquote

from harness import arguments

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

from halvix.quelvator import SignatureV4

ACCESS, SECRET, HOST = (
    "AKIDEXAMPLE",
    "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
    "media.s3.eu-west-2.store.test",
)
PATH = "/reports/2024/q3 summary%20final/caf\u00e9.csv"
EMPTY = hashlib.sha256(b"").hexdigest()


def _hmac(key: bytes, msg: str) -> bytes:
    return hmac.new(key, msg.encode(), hashlib.sha256).digest()


def python_headers(method: str, uri: str) -> dict:
    """The same signing steps, written in Python."""
    now = time.gmtime(time.time())
    amzdate = time.strftime("%Y%m%dT%H%M%SZ", now)
    datestamp = time.strftime("%Y%m%d", now)
    canonical_uri = quote(unquote(uri, errors="replace"), safe="/~")
    canonical = f"{method}\n{canonical_uri}\n\nhost:{HOST}\nx-amz-date:{amzdate}\n\nhost;x-amz-date\n{EMPTY}"
    scope = f"{datestamp}/eu-west-2/s3/aws4_request"
    to_sign = (
        f"AWS4-HMAC-SHA256\n{amzdate}\n{scope}\n{hashlib.sha256(canonical.encode()).hexdigest()}"
    )
    key = _hmac(
        _hmac(_hmac(_hmac(("AWS4" + SECRET).encode(), datestamp), "eu-west-2"), "s3"),
        "aws4_request",
    )
    signature = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    return {
        "x-amz-date": amzdate,
        "Authorization": f"AWS4-HMAC-SHA256 Credential={ACCESS}/{scope}, "
        f"SignedHeaders=host;x-amz-date, Signature={signature}",
    }


def botocore_headers(auth: SigV4Auth) -> None:
    request = AWSRequest(method="GET", url=f"https://{HOST}{unquote(PATH)}")
    auth.add_auth(request)


def best(stmt, calls: int) -> float:
    return min(timeit.repeat(stmt, number=calls, repeat=5)) / calls


def main() -> None:
    calls = arguments.only(__doc__, "calls", 20000, "calls of getHeaders a round")
    signer = SignatureV4(ACCESS, SECRET, HOST)
    auth = SigV4Auth(Credentials(ACCESS, SECRET), "s3", "eu-west-2")
    assert (
        signer.getHeaders("GET", PATH) == python_headers("GET", PATH)
        or time.sleep(1)
        or signer.getHeaders("GET", PATH) == python_headers("GET", PATH)
    )

    ours = best(lambda: signer.getHeaders("GET", PATH), calls)
    python = best(lambda: python_headers("GET", PATH), calls)
    boto = best(lambda: botocore_headers(auth), max(1, calls // 4))
    sign_ours = best(lambda: signer.sign(b"key", "20240102"), calls * 5)
    sign_python = best(lambda: _hmac(b"key", "20240102"), calls * 5)

    print(f"getHeaders        {ours * 1e6:8.2f} us")
    print(f"same in Python    {python * 1e6:8.2f} us   x{python / ours:.2f}")
    print(f"botocore add_auth {boto * 1e6:8.2f} us   x{boto / ours:.2f}")
    print(f"sign              {sign_ours * 1e6:8.2f} us")
    print(f"hmac.new(...)     {sign_python * 1e6:8.2f} us   x{sign_python / sign_ours:.2f}")


if __name__ == "__main__":
    main()
