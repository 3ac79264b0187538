"""
AWS Signature Version 4 request signing (`SignatureV4`), and `main`, the `quelvator`
program that signs and fetches one stored object.
"""

from collections.abc import Sequence
import dataclasses


@dataclasses.dataclass
class SignatureV4:
    """
    Signs requests to a virtual-host object store with AWS Signature Version 4.

    `host` is bucket.service.region[.domain...]; the service and region of the signature
    come from its second and third labels. `getHeaders(method, uri)` answers the
    "x-amz-date" and "Authorization" headers for a request with an empty query and body.
    """

    access_key: str
    secret_key: str
    host: str
    bucket: str = dataclasses.field(init=False)
    service: str = dataclasses.field(init=False)
    region: str = dataclasses.field(init=False)
    endpoint: str = dataclasses.field(init=False)
    empty_payload: str = dataclasses.field(init=False)

    def __post_init__(self) -> None: ...

    def sign(self, key: bytes, msg: str) -> bytes:
        """
        HMAC-SHA256 of the UTF-8 bytes of `msg` under the raw key `key`, as 32 bytes.
        """

    def getSignatureKey(self, key: str, dateStamp: str, regionName: str, serviceName: str) -> bytes:
        """
        The signing key derived from the secret `key` for one date, region and service.
        """

    def getHeaders(self, method: str, uri: str) -> dict[str, str]:
        """
        The headers that sign `method` of the path `uri` on `host` now: a dict of
        "x-amz-date" and "Authorization".
        """


def main(argv: Sequence[str] | None = None) -> int:
    """
    Runs the `quelvator` program: `main([program, access, secret, url])` (default `sys.argv`)
    signs a GET of the object at `url`, prints the request and the response code, writes the
    body to "got.out" and answers the exit status. A `secret` of "-" is read from
    AWS_SECRET_ACCESS_KEY instead.
    """
