"""The `quelvator` program, run as a process in a temporary directory against a fake object
store on 127.0.0.1 that checks each signature as the real service would. The program reaches
the store as its HTTP proxy, so the virtual-host names are never looked up."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import threading
import time
from pathlib import Path
from urllib.parse import unquote, urlsplit

import pytest
import requests
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

from halvix.quelvator import SignatureV4, main
from support import bounds
from support.http import LocalService

ACCESS, SECRET = "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"
BASE = "http://media.s3.us-east-1.store.test"
OBJECTS = {
    "/reports/q3.csv": b"symbol,qty\nAAPL,100\n",
    "/dir/a b~.txt": b"spaced",
    "/empty": b"",
    "/big.bin": bytes(range(256)) * (10 * 1024 + 7),  # 2.5 MiB and a little: three pieces
}
BANNER_IN = "BEGIN REQUEST" + "+" * 36
BANNER_OUT = "RESPONSE" + "+" * 36
TIMING = re.compile(r"\[(Signing|Requesting|Writing)\.\.\.\] Duration: [\d,]+\.\d{4}")


def answer_stored(request):
    """Answers a GET signed for its Host with ACCESS/SECRET with the object, else 403 or 404."""
    if not signed_correctly(request):
        return 403, b"<Error><Code>SignatureDoesNotMatch</Code></Error>", None
    if unquote(request.path) not in OBJECTS:
        return 404, b"<Error><Code>NoSuchKey</Code></Error>", None
    return 200, OBJECTS[unquote(request.path)], None


def signed_correctly(request) -> bool:
    host = request.headers["Host"]
    labels = host.split(".")
    auth = SigV4Auth(Credentials(ACCESS, SECRET), labels[1], labels[2])
    stamp = request.headers.get("x-amz-date", "")
    signed = AWSRequest(
        method="GET", url=f"http://{host}{unquote(request.path)}", headers={"X-Amz-Date": stamp}
    )
    signed.context["timestamp"] = stamp
    signature = auth.signature(auth.string_to_sign(signed, auth.canonical_request(signed)), signed)
    expected = (
        f"AWS4-HMAC-SHA256 Credential={auth.scope(signed)}, SignedHeaders=host;x-amz-date, "
        f"Signature={signature}"
    )
    return request.headers.get("Authorization") == expected


@pytest.fixture
def store():
    service = LocalService(answer_stored)
    yield service.url, service
    service.close()


@pytest.fixture
def workdir(tmp_path) -> Path:
    (tmp_path / "work").mkdir()
    return tmp_path / "work"


@pytest.fixture
def program(tmp_path, workdir, store):
    """Runs the program as its console script does; answers the finished process."""
    script = tmp_path / "quelvator"
    script.write_text("import sys\nfrom halvix.quelvator import main\nsys.exit(main())\n")
    proxy, _ = store

    def run(*args: str, merged: bool = False, **env: str) -> subprocess.CompletedProcess:
        environment = {
            k: v for k, v in os.environ.items() if k.lower() not in ("no_proxy", "all_proxy")
        }
        environment.update({"HTTP_PROXY": proxy, "http_proxy": proxy})
        environment.update(env)
        return bounds.run(
            [sys.executable, str(script), *args],
            cwd=workdir,
            env=environment,
            text=True,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT if merged else subprocess.PIPE,
        )

    run.script = str(script)
    return run


def expected_stdout(url: str, status: int) -> str:
    return f"\n{BANNER_IN}\nRequest URL = {url}\n\n{BANNER_OUT}\nResponse code: {status}\n\n"


@pytest.mark.parametrize("args", [(), (ACCESS, SECRET), (ACCESS, SECRET, BASE + "/empty", "extra")])
def test_a_wrong_command_line_shows_the_usage_and_requests_nothing(program, store, workdir, args):
    (workdir / "got.out").write_bytes(b"before")
    done = program(*args)
    assert done.returncode == 1 and done.stdout == ""
    assert f"Run as:\n{program.script}: access secret url" in done.stderr
    assert store[1].requests == [] and (workdir / "got.out").read_bytes() == b"before"


@pytest.mark.parametrize(
    "url, secret, status, body, seen",
    [
        (
            BASE + "/reports/q3.csv",
            SECRET,
            200,
            OBJECTS["/reports/q3.csv"],
            ("/reports/q3.csv", ""),
        ),
        (BASE + "/big.bin", SECRET, 200, OBJECTS["/big.bin"], ("/big.bin", "")),
        (BASE + "/empty", SECRET, 200, b"", ("/empty", "")),
        (
            BASE + "/dir/a%20b%7e.txt",
            SECRET,
            200,
            b"spaced",
            ("/dir/a%20b~.txt", ""),
        ),  # requests unescapes ~
        (
            BASE + "/reports/q3.csv?versionId=7",
            SECRET,
            200,
            OBJECTS["/reports/q3.csv"],
            ("/reports/q3.csv", "versionId=7"),
        ),
        (
            BASE + "/missing.csv",
            SECRET,
            404,
            b"<Error><Code>NoSuchKey</Code></Error>",
            ("/missing.csv", ""),
        ),
        (
            BASE + "/reports/q3.csv",
            "not-the-secret",
            403,
            b"<Error><Code>SignatureDoesNotMatch</Code></Error>",
            ("/reports/q3.csv", ""),
        ),
        # The signed host leaves the port out, so a store on another port refuses it.
        (
            BASE + ":9000/reports/q3.csv",
            SECRET,
            403,
            b"<Error><Code>SignatureDoesNotMatch</Code></Error>",
            ("/reports/q3.csv", ""),
        ),
    ],
)
def test_a_run_fetches_the_object_and_shows_the_status(
    program, store, workdir, url, secret, status, body, seen
):
    (workdir / "got.out").write_bytes(b"an older and longer download")
    done = program(ACCESS, secret, url)
    assert done.returncode == 0, done.stderr
    assert done.stdout == expected_stdout(url, status)
    assert (workdir / "got.out").read_bytes() == body
    assert [(r.path, urlsplit(r.target).query) for r in store[1].requests] == [seen]
    assert secret not in done.stdout + done.stderr


def test_timing_lines_come_as_each_step_ends(program):
    done = program(ACCESS, SECRET, BASE + "/reports/q3.csv", merged=True)
    marks = [
        m[1] for m in re.finditer(r"\[(\w+)\.\.\.\] Duration|BEGIN REQUEST|RESPONSE", done.stdout)
    ]
    assert [m or "banner" for m in marks] == [
        "Signing",
        "banner",
        "Requesting",
        "banner",
        "Writing",
    ]
    assert len(TIMING.findall(done.stdout)) == 3


def test_the_secret_can_come_from_the_environment(program, workdir):
    done = program(ACCESS, "-", BASE + "/reports/q3.csv", AWS_SECRET_ACCESS_KEY=SECRET)
    assert done.returncode == 0 and "Response code: 200" in done.stdout
    assert (workdir / "got.out").read_bytes() == OBJECTS["/reports/q3.csv"]

    done = program(ACCESS, "-", BASE + "/reports/q3.csv", AWS_SECRET_ACCESS_KEY="")
    assert done.returncode == 1 and done.stdout == ""
    assert "AWS_SECRET_ACCESS_KEY is not set" in done.stderr


@pytest.mark.parametrize(
    "url", ["http://media.s3/reports/q3.csv", "/reports/q3.csv", "http://localhost/x"]
)
def test_a_host_without_three_labels_ends_the_run_before_signing(program, store, workdir, url):
    done = program(ACCESS, SECRET, url)
    assert done.returncode == 2 and done.stdout == ""
    assert "IndexError" in done.stderr and not TIMING.search(done.stderr)
    assert store[1].requests == [] and not (workdir / "got.out").exists()


def test_a_failed_request_ends_the_run_after_its_timing_line(program, workdir):
    closed = LocalService(answer_stored)
    port = closed.port
    closed.close()  # closed again at once: nothing listens there
    done = program(
        ACCESS,
        SECRET,
        BASE + "/reports/q3.csv",
        HTTP_PROXY=f"http://127.0.0.1:{port}",
        http_proxy=f"http://127.0.0.1:{port}",
    )
    assert done.returncode == 2
    assert done.stdout == f"\n{BANNER_IN}\nRequest URL = {BASE}/reports/q3.csv\n"
    assert [m[1] for m in TIMING.finditer(done.stderr)] == ["Signing", "Requesting"]
    assert "ConnectionError" in done.stderr and SECRET not in done.stderr
    assert not (workdir / "got.out").exists()


@pytest.mark.parametrize("breaks", [False, True])
def test_the_body_is_written_piece_by_piece_and_kept_when_reading_breaks(
    monkeypatch, tmp_path, logs, breaks
):
    asked = {}

    class Response:
        status_code = 206

        def iter_content(self, chunk_size):
            asked["chunk_size"] = chunk_size
            yield b"ab"
            yield b""
            yield b"cd"
            if breaks:
                raise requests.exceptions.ChunkedEncodingError("connection broken")

        def close(self):
            pass

    def get(url, **options):
        asked.update(url=url, **options)
        return Response()

    monkeypatch.setattr(requests, "get", get)
    monkeypatch.chdir(tmp_path)
    url = BASE + "/reports/q3.csv?part=1"
    assert main(["quelvator", ACCESS, SECRET, url]) == (2 if breaks else 0)
    assert (tmp_path / "got.out").read_bytes() == b"abcd"
    assert asked["url"] == url and asked["stream"] is True and asked["chunk_size"] == 1048576
    assert list(asked["headers"]) == ["x-amz-date", "Authorization"]
    timings = [m[1] for text in logs.messages("INFO") for m in TIMING.finditer(text)]
    assert timings == ["Signing", "Requesting", "Writing"]
    assert logs.messages("ERROR") == (["ChunkedEncodingError: connection broken"] if breaks else [])


@pytest.mark.parametrize(
    "url, host, path",
    [
        (
            "http://media.s3.us-east-1.store.test:9000/a%20b/c%7E.csv?x=1",
            "media.s3.us-east-1.store.test",
            "/a b/c~.csv",
        ),
        ("https://Media.S3.EU.store.test/k", "media.s3.eu.store.test", "/k"),
        ("http://media.s3.us-east-1.store.test", "media.s3.us-east-1.store.test", "/"),
    ],
)
def test_the_request_is_signed_for_the_bare_host_and_the_decoded_path(
    monkeypatch, tmp_path, url, host, path
):
    asked = {}

    class Response:
        status_code = 200

        def iter_content(self, chunk_size):
            return iter(())

        def close(self):
            pass

    def get(target, **options):
        asked.update(url=target, **options)
        return Response()

    monkeypatch.setattr(requests, "get", get)
    monkeypatch.setattr(time, "time", lambda: 1_700_000_000.0)
    monkeypatch.chdir(tmp_path)
    assert main(["quelvator", ACCESS, SECRET, url]) == 0
    assert asked["url"] == url  # requested as typed
    assert asked["headers"] == SignatureV4(ACCESS, SECRET, host).getHeaders("GET", path)
