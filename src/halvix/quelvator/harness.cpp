// The `quelvator` program: signs a GET for one stored object, fetches it and writes its body
// to "got.out" in the working directory, timing the signing, the request and the writing.
//
//   quelvator ACCESS SECRET https://bucket.s3.region.example.com/path/to/object
//
// A secret of "-" is read from AWS_SECRET_ACCESS_KEY instead, so that it need not stand in
// process listings or shell history. Neither key is ever printed or logged. The packages the
// program needs (requests, yarl, loguru, halvix.timer) load only when it runs.
#include <Python.h>

#include <string>

#include <vk/vk.hpp>

#include "quelvator.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr long kChunkSize = 1048576;  // the most of the body held at once
constexpr const char* kOutput = "got.out";
constexpr const char* kSecretVariable = "AWS_SECRET_ACCESS_KEY";

void say(const nb::handle text) {
    vk::builtin("print")(text, "flush"_a = true);
}

// Runs `step` inside `with Timer(name):`, so its duration is logged however it ends.
template <typename Step>
auto timed(const char* name, Step&& step) {
    const nb::object timer = vk::import("halvix.timer").attr("Timer")(name);
    timer.attr("__enter__")();
    try {
        auto result = step();
        timer.attr("__exit__")(nb::none(), nb::none(), nb::none());
        return result;
    } catch (nb::python_error& failure) {
        timer.attr("__exit__")(failure.type(), failure.value(), failure.traceback());
        throw;
    }
}

// The program's arguments as a list; None means the process's own.
nb::list arguments_of(nb::handle argv) {
    if (argv.is_none()) return nb::list(vk::import("sys").attr("argv"));
    return nb::list(argv);
}

// The secret as given, or, for "-", from the environment; None when that is unset or empty.
nb::object secret_of(nb::handle given) {
    if (!given.equal(nb::str("-"))) return nb::borrow(given);
    nb::object value = vk::import("os").attr("environ").attr("get")(kSecretVariable);
    if (value.is_none() || !vk::truthy(value)) return nb::none();
    return value;
}

nb::object sign_request(nb::handle signer_type, nb::handle access, nb::handle secret, nb::handle host,
                        nb::handle path) {
    const nb::object signer = signer_type(access, secret, host);
    return signer.attr("getHeaders")("GET", path);
}

// Writes the body as it arrives, piece by piece, into a fresh "got.out"; the file is closed
// however the writing ends, keeping what was written.
nb::object write_body(nb::handle response) {
    const nb::object file = vk::builtin("open")(kOutput, "wb");
    try {
        const nb::object write = file.attr("write");
        for (nb::handle piece : response.attr("iter_content")("chunk_size"_a = kChunkSize)) {
            if (vk::truthy(piece)) write(piece);
        }
    } catch (...) {
        try {
            file.attr("close")();
        } catch (nb::python_error&) {  // the first failure is the one to report
        }
        throw;
    }
    file.attr("close")();
    return nb::none();
}

int run(const nb::list& argv) {
    const nb::object name = nb::len(argv) > 0 ? nb::object(argv[0]) : nb::object(nb::str("quelvator"));
    if (nb::len(argv) != 4) {
        vk::log::error("Run as:\n{}: access secret url", name);
        return 1;
    }
    const nb::object access = argv[1];
    const nb::object secret = secret_of(argv[2]);
    const nb::object url = argv[3];
    if (secret.is_none()) {
        vk::log::error("The secret access key was given as '-', but {} is not set", kSecretVariable);
        return 1;
    }

    const nb::object parsed = vk::import("yarl").attr("URL")(url);
    const nb::object host_or_none = parsed.attr("host");
    const nb::object host = host_or_none.is_none() ? nb::object(nb::str("")) : host_or_none;
    const nb::object path = parsed.attr("path");
    const auto labels = nb::len(host.attr("split")("."));
    if (labels < 3) {
        vk::raise(PyExc_IndexError,
                  "The address's host needs three labels (bucket.service.region), got {}: {}", labels,
                  nb::repr(host));
    }

    const nb::object signer_type = vk::import("halvix.quelvator").attr("SignatureV4");
    const nb::object headers =
        timed("Signing...", [&] { return sign_request(signer_type, access, secret, host, path); });

    say(nb::str("\nBEGIN REQUEST++++++++++++++++++++++++++++++++++++"));
    say(nb::str("Request URL = ") + nb::str(url));
    const nb::object response = timed("Requesting...", [&] {
        return vk::import("requests").attr("get")(url, "headers"_a = headers, "stream"_a = true);
    });

    say(nb::str("\nRESPONSE++++++++++++++++++++++++++++++++++++"));
    say(nb::str("Response code: %d\n") % response.attr("status_code"));

    timed("Writing...", [&] { return write_body(response); });
    response.attr("close")();
    return 0;
}

// The program's outcome: 0 for a complete run, 1 for a wrong command line, 2 for any other
// failure, shown as one error line (never a traceback, and never a key), 130 for Ctrl-C.
int harness_main(nb::handle argv) {
    try {
        return run(arguments_of(argv));
    } catch (nb::python_error& failure) {
        if (failure.matches(PyExc_KeyboardInterrupt)) return 130;
        if (!failure.matches(PyExc_Exception)) throw;
        vk::log::error("{}: {}", failure.type().attr("__name__"), nb::str(failure.value()));
        return 2;
    }
}

}  // namespace

namespace halvix::quelvator {

void define_harness(nb::module_& m) {
    m.def("main", &harness_main, "argv"_a.none() = nb::none(),
          nb::sig("def main(argv: collections.abc.Sequence[str] | None = None) -> int"),
          "Runs the `quelvator` program: `main([program, access, secret, url])` (default `sys.argv`)\n"
          "signs a GET of the object at `url`, prints the request and the response code, writes the\n"
          "body to \"got.out\" and answers the exit status. A `secret` of \"-\" is read from\n"
          "AWS_SECRET_ACCESS_KEY instead.");
}

}  // namespace halvix::quelvator
