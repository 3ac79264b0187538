"""The request signer: its derived members, its canonical request, its path coding, and the
same signatures as botocore's signer for the same keys, host, path and time stamp."""

from __future__ import annotations

import hashlib
import hmac
import sys
import time
from urllib.parse import quote, unquote

import pytest
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from hypothesis import given, settings
from hypothesis import strategies as st

from halvix.quelvator import SignatureV4
from support import bounds

HOST = "media.s3.eu-west-2.store.test"
EMPTY = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
WHEN = 1_700_000_000.75  # 2023-11-14 22:13:20.75 UTC


def reference_headers(access, secret, host, region, service, method, canonical_uri, when):
    """The headers worked out step by step, the canonical request written line by line."""
    amzdate = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(int(when)))
    datestamp = amzdate[:8]
    canonical = "\n".join(
        [
            method,
            canonical_uri,
            "",
            f"host:{host}",
            f"x-amz-date:{amzdate}",
            "",
            "host;x-amz-date",
            EMPTY,
        ]
    )
    scope = f"{datestamp}/{region}/{service}/aws4_request"
    to_sign = "\n".join(
        ["AWS4-HMAC-SHA256", amzdate, scope, hashlib.sha256(canonical.encode()).hexdigest()]
    )
    key = ("AWS4" + secret).encode()
    for part in (datestamp, region, service, "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    signature = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    return {
        "x-amz-date": amzdate,
        "Authorization": f"AWS4-HMAC-SHA256 Credential={access}/{scope}, SignedHeaders=host;x-amz-date, "
        f"Signature={signature}",
    }


@pytest.fixture
def utc_clock(monkeypatch):
    """time.time, frozen at a settable moment; counts its readings."""

    class Clock:
        now = WHEN
        readings = 0

        def __call__(self):
            self.readings += 1
            return self.now

    frozen = Clock()
    monkeypatch.setattr(time, "time", frozen)
    return frozen


@pytest.mark.parametrize(
    "host, bucket, service, region, endpoint",
    [
        ("media.s3.eu-west-2", "media", "s3", "eu-west-2", "s3.eu-west-2"),
        ("media.s3.eu-west-2.store.test", "media", "s3", "eu-west-2", "s3.eu-west-2.store.test"),
        ("media..eu-west-2.store.test", "media", "", "eu-west-2", ".eu-west-2.store.test"),
        ("MEDIA.S3.EU.STORE", "MEDIA", "S3", "EU", "S3.EU.STORE"),
        ("media.s3.local:9000", "media", "s3", "local:9000", "s3.local:9000"),
    ],
)
def test_members_come_from_the_host_labels(host, bucket, service, region, endpoint):
    signer = SignatureV4("AK", "SK", host)
    assert (signer.bucket, signer.service, signer.region, signer.endpoint) == (
        bucket,
        service,
        region,
        endpoint,
    )
    assert signer.empty_payload == EMPTY


@pytest.mark.parametrize("host", ["", "media", "media.s3"])
def test_a_host_of_fewer_than_three_labels_makes_no_record(host):
    with pytest.raises(IndexError):
        SignatureV4("AK", "SK", host)


@pytest.mark.parametrize(
    "method, uri, canonical_uri",
    [
        ("GET", "/photos/2024/cat.jpg", "/photos/2024/cat.jpg"),
        ("GET", "/a b/c", "/a%20b/c"),
        ("GET", "/a%20b/c", "/a%20b/c"),
        ("GET", "/dir%2Ffile", "/dir/file"),
        ("GET", "/%7e/~user", "/~/~user"),
        ("GET", "/x+y", "/x%2By"),
        ("GET", "/caf\u00e9", "/caf%C3%A9"),
        ("GET", "/100%zz/%4", "/100%25zz/%254"),
        ("GET", "/what?now", "/what%3Fnow"),
        ("GET", "/%C3%28/%e2%82%ac", "/%EF%BF%BD%28/%E2%82%AC"),
        ("GET", "", ""),
        ("get", "/photos/cat.jpg", "/photos/cat.jpg"),
        ("PUT", "/./a/../b//c", "/./a/../b//c"),
    ],
)
def test_canonical_request_and_signature(utc_clock, method, uri, canonical_uri):
    signer = SignatureV4("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", HOST)
    got = signer.getHeaders(method, uri)
    assert list(got) == ["x-amz-date", "Authorization"]
    assert got == reference_headers(
        "AKIDEXAMPLE",
        "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
        HOST,
        "eu-west-2",
        "s3",
        method,
        canonical_uri,
        WHEN,
    )
    assert utc_clock.readings == 1


def test_the_method_is_signed_as_given(utc_clock):
    signer = SignatureV4("AK", "SK", HOST)
    assert (
        signer.getHeaders("GET", "/k")["Authorization"]
        != signer.getHeaders("get", "/k")["Authorization"]
    )


# Pieces that make percent-coding interesting: escapes of any byte in either case, broken
# escapes, lone percent signs, plus signs, slashes and any text around them.
PATH_PIECES = st.one_of(
    st.text(max_size=6),
    st.integers(0, 255).map(lambda b: f"%{b:02X}"),
    st.integers(0, 255).map(lambda b: f"%{b:02x}"),
    st.sampled_from(["%", "%z", "%zz", "%4", "+", "/", "~", "?", " ", "\u00e9", "\U0001f600"]),
)


@settings(max_examples=400, deadline=None)
@given(uri=st.lists(PATH_PIECES, max_size=12).map("".join))
def test_path_coding_equals_the_interpreters(uri):
    expected = quote(unquote(uri, errors="replace"), safe="/~")
    signer = SignatureV4("AK", "SK", HOST)
    when = time.time()
    got = signer.getHeaders("GET", uri)
    expected_headers = reference_headers("AK", "SK", HOST, "eu-west-2", "s3", "GET", expected, when)
    if (
        got["x-amz-date"] != expected_headers["x-amz-date"]
    ):  # the second turned between the readings
        expected_headers = reference_headers(
            "AK", "SK", HOST, "eu-west-2", "s3", "GET", expected, time.time()
        )
    assert got == expected_headers


def test_a_lone_surrogate_is_refused_as_the_interpreter_refuses_it():
    with pytest.raises(UnicodeEncodeError):
        quote(unquote("/a\udc80"), safe="/~")
    with pytest.raises(UnicodeEncodeError):
        SignatureV4("AK", "SK", HOST).getHeaders("GET", "/a\udc80")


SEGMENT = st.text(
    st.characters(blacklist_categories=("Cs", "Cc"), blacklist_characters="/?#%"),
    min_size=1,
    max_size=8,
).filter(lambda s: s not in (".", ".."))


@settings(max_examples=150, deadline=None)
@given(
    access=st.text(st.characters(min_codepoint=33, max_codepoint=126), min_size=1, max_size=20),
    secret=st.text(max_size=40),
    labels=st.lists(
        st.from_regex(r"[a-z0-9][a-z0-9-]{0,10}", fullmatch=True), min_size=3, max_size=5
    ),
    segments=st.lists(SEGMENT, min_size=1, max_size=4),
    when=st.integers(0, 4_102_444_799),
)
def test_botocore_signs_the_same(access, secret, labels, segments, when):
    host = ".".join(labels)
    path = "/" + "/".join(segments)
    moment = [float(when)]
    original = time.time
    time.time = lambda: moment[0]
    try:
        ours = SignatureV4(access, secret, host).getHeaders("GET", path)
    finally:
        time.time = original

    auth = SigV4Auth(Credentials(access, secret), labels[1], labels[2])
    request = AWSRequest(
        method="GET", url=f"https://{host}{path}", headers={"X-Amz-Date": ours["x-amz-date"]}
    )
    request.context["timestamp"] = ours["x-amz-date"]
    canonical = auth.canonical_request(request)
    signature = auth.signature(auth.string_to_sign(request, canonical), request)
    assert ours["x-amz-date"] == time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(when))
    assert ours["Authorization"] == (
        f"AWS4-HMAC-SHA256 Credential={auth.scope(request)}, "
        f"SignedHeaders={auth.signed_headers(auth.headers_to_sign(request))}, Signature={signature}"
    )


def test_key_derivation_reproduces_the_published_example():
    signer = SignatureV4("AK", "SK", HOST)
    key = signer.getSignatureKey(
        "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", "us-east-1", "iam"
    )
    assert key.hex() == "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d"
    assert signer.sign(b"key", "The quick brown fox jumps over the lazy dog").hex() == (
        "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8"
    )


@pytest.mark.parametrize("length", [0, 1, 63, 64, 65, 200])
def test_sign_is_hmac_sha256_for_keys_of_any_length(length):
    key = bytes((7 * i + 3) % 256 for i in range(length))
    for message in ("", "20240102", "caf\u00e9 " * 40):
        expected = hmac.new(key, message.encode(), hashlib.sha256).digest()
        assert SignatureV4("AK", "SK", HOST).sign(key, message) == expected


def test_key_derivation_goes_through_the_records_own_sign(utc_clock):
    steps = []

    class Traced(SignatureV4):
        def sign(self, key, msg):
            steps.append(msg)
            return super().sign(key, msg)

    traced = Traced("AK", "SK", HOST)
    assert traced.getHeaders("GET", "/k") == SignatureV4("AK", "SK", HOST).getHeaders("GET", "/k")
    assert steps == ["20231114", "eu-west-2", "s3", "aws4_request"]

    class Fixed(SignatureV4):
        def getSignatureKey(self, key, dateStamp, regionName, serviceName):
            return b"fixed"

    fixed = Fixed("AK", "SK", HOST).getHeaders("GET", "/k")
    assert fixed != traced.getHeaders("GET", "/k")  # the signature is made with the key it answers


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s: s.sign("key", "msg"), "sign() argument 'key' must be bytes, not str"),
        (
            lambda s: s.sign(bytearray(b"key"), "msg"),
            "sign() argument 'key' must be bytes, not bytearray",
        ),
        (lambda s: s.sign(b"key", b"msg"), "sign() argument 'msg' must be str, not bytes"),
        (
            lambda s: s.getSignatureKey(b"k", "d", "r", "s"),
            "getSignatureKey() argument 'key' must be str, not bytes",
        ),
        (
            lambda s: s.getSignatureKey("k", "d", None, "s"),
            "getSignatureKey() argument 'regionName' must be str, not NoneType",
        ),
        (
            lambda s: s.getHeaders(None, "/k"),
            "getHeaders() argument 'method' must be str, not NoneType",
        ),
        (
            lambda s: s.getHeaders("GET", b"/k"),
            "getHeaders() argument 'uri' must be str, not bytes",
        ),
        (
            lambda s: s.getHeaders(method="GET", uri=type("Path", (str,), {})("/k")),
            "getHeaders() argument 'uri' must be str, not Path",
        ),
        (
            lambda s: SignatureV4("AK", None, HOST),
            "SignatureV4() argument 'secret_key' must be str, not NoneType",
        ),
    ],
)
def test_arguments_of_the_wrong_type_are_refused_by_name(utc_clock, call, message):
    with pytest.raises(TypeError) as info:
        call(SignatureV4("AK", "SK", HOST))
    assert str(info.value) == message
    assert utc_clock.readings == 0  # refused before any work


@pytest.mark.parametrize("field", ["access_key", "host"])
@pytest.mark.parametrize("mark", ["\r", "\n", "\0"])
def test_a_line_break_or_nul_in_a_signed_header_is_refused(utc_clock, field, mark):
    given = {"access_key": "AK", "secret_key": "SK", "host": HOST}
    given[field] = given[field] + mark + "X-Injected: 1"
    signer = SignatureV4(**given) if field == "access_key" else SignatureV4("AK", "SK", HOST)
    setattr(signer, field, given[field])
    with pytest.raises(ValueError, match=f"SignatureV4.{field} must not hold a line break or NUL"):
        signer.getHeaders("GET", "/k")
    assert utc_clock.readings == 0  # refused before any work


def test_the_secret_is_shown_nowhere(utc_clock):
    secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"
    signer = SignatureV4("AKIDEXAMPLE", secret, HOST)
    shown = [repr(signer), str(signer), str(signer.getHeaders("GET", "/k"))]
    assert all(secret not in text for text in shown)
    assert repr(signer) == f"SignatureV4(access_key='AKIDEXAMPLE', host='{HOST}')"


def test_records_are_equal_by_their_three_fields_and_fields_can_change(utc_clock):
    signer = SignatureV4("AK", "SK", HOST)
    assert signer == SignatureV4(access_key="AK", secret_key="SK", host=HOST)
    assert signer != SignatureV4("AK", "other", HOST)

    signer.host = "cache.dynamo.us-east-1.store.test"
    signer.access_key = "AK2"
    # The host line follows the new host; service and region stay those of the old one.
    assert signer.getHeaders("GET", "/k") == reference_headers(
        "AK2", "SK", "cache.dynamo.us-east-1.store.test", "eu-west-2", "s3", "GET", "/k", WHEN
    )


@pytest.mark.parametrize(
    "when, amzdate",
    [
        (1_704_067_199.999, "20231231T235959Z"),
        (1_704_067_200.0, "20240101T000000Z"),
        (0.5, "19700101T000000Z"),
    ],
)
def test_one_clock_reading_gives_the_stamp_and_the_scope(utc_clock, when, amzdate):
    utc_clock.now = when
    got = SignatureV4("AK", "SK", HOST).getHeaders("GET", "/k")
    assert got["x-amz-date"] == amzdate
    assert f"Credential=AK/{amzdate[:8]}/eu-west-2/s3/aws4_request, " in got["Authorization"]
    assert utc_clock.readings == 1


def test_calls_agree_within_a_second_and_differ_across_seconds(utc_clock):
    signer = SignatureV4("AK", "SK", HOST)
    first = signer.getHeaders("GET", "/k")
    utc_clock.now = WHEN + 0.2
    assert signer.getHeaders("GET", "/k") == first
    utc_clock.now = WHEN + 1
    later = signer.getHeaders("GET", "/k")
    assert (
        later["x-amz-date"] != first["x-amz-date"]
        and later["Authorization"] != first["Authorization"]
    )


def test_loading_the_module_loads_none_of_the_harness_packages():
    probe = (
        "import sys, halvix.quelvator; "
        "print(sorted(m for m in ('requests', 'yarl', 'loguru', 'halvix.timer') if m in sys.modules))"
    )
    out = bounds.run(
        [sys.executable, "-c", probe], capture_output=True, text=True, check=True
    ).stdout
    assert out.strip() == "[]"
