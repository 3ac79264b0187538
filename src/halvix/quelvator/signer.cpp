// SignatureV4: signs GET-style requests (empty query, empty body, host and time stamp signed)
// for a virtual-host object store, whose host names the bucket, service and region.
//
// The record reads its fields at each call, so they may be changed after creation; the
// region and service come from the host as it was at creation. The secret key appears in no
// repr, result or error text.
#include <Python.h>

#include <string>
#include <string_view>

#include <vk/vk.hpp>

#include "quelvator.hpp"
#include "signing.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace sigv4 = halvix::sigv4;

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kSignedHeaders = "host;x-amz-date";
constexpr std::string_view kScopeEnd = "aws4_request";

nb::bytes bytes_of(const sigv4::Digest& digest) {
    return nb::bytes(digest.data(), digest.size());
}

nb::handle str_type() {
    return vk::builtin("str");
}

// A member that the signing process reads at call time; only text can be signed.
nb::object text_member(nb::handle self, const char* name) {
    nb::object value = nb::getattr(self, name);
    if (!vk::is_exact<nb::str>(value)) {
        vk::raise(PyExc_TypeError, "SignatureV4.{} must be str, not {}", name, value.type().attr("__name__"));
    }
    return value;
}

// A member that goes into a header line as it is: a line break there would end the header
// and start another of the caller's choosing, and a NUL ends it early for some servers.
nb::object header_member(nb::handle self, const char* name) {
    nb::object value = text_member(self, name);
    const std::string_view text = vk::utf8(value);
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        vk::raise(PyExc_ValueError, "SignatureV4.{} must not hold a line break or NUL: {}", name,
                  nb::repr(value));
    }
    return value;
}

void post_init(nb::handle self) {
    for (const char* field : {"access_key", "secret_key", "host"}) {
        vk::expect_exact(nb::getattr(self, field), str_type(), "SignatureV4", field);
    }
    const nb::object host = self.attr("host");
    const nb::list labels = nb::borrow<nb::list>(host.attr("split")("."));
    const auto count = nb::len(labels);
    int set = 0;
    for (const char* member : {"bucket", "service", "region"}) {
        if (static_cast<std::size_t>(set) >= count) {
            vk::raise(PyExc_IndexError,
                      "SignatureV4 host needs three labels (bucket.service.region), got {}: {}", count,
                      nb::repr(host));
        }
        nb::setattr(self, member, labels[set++]);
    }
    self.attr("endpoint") = nb::object(host.attr("partition")(".")[2]);  // ".".join(labels[1:])
    self.attr("empty_payload") = nb::str(sigv4::hex(sigv4::sha256("")).c_str());
}

nb::bytes sign(nb::handle, nb::handle key, nb::handle msg) {
    vk::expect_exact(key, vk::builtin("bytes"), "sign", "key");
    vk::expect_exact(msg, str_type(), "sign", "msg");
    return bytes_of(sigv4::hmac_sha256(vk::bytes_view(key), vk::utf8(msg)));
}

// This module's own `sign` and `getSignatureKey`, as the class holds them.
struct OwnMethods {
    PyObject* sign = nullptr;
    PyObject* signature_key = nullptr;
} own;

// True when `self.<name>` is this module's method, not one a subclass or the record put in
// its place: then the native steps stand in for the calls through Python.
bool is_own(nb::handle self, const char* name, PyObject* method) {
    const nb::object bound = nb::getattr(self, name);
    return nb::getattr(bound, "__func__", nb::none()).ptr() == method;
}

std::string scoped_secret(nb::handle key) {
    std::string secret = "AWS4";
    secret += vk::utf8(key);
    return secret;
}

sigv4::Digest derive_key(std::string_view secret, std::string_view date, std::string_view region,
                         std::string_view service) {
    sigv4::Digest key = sigv4::hmac_sha256(secret, date);
    key = sigv4::hmac_sha256(sigv4::bytes_of(key), region);
    key = sigv4::hmac_sha256(sigv4::bytes_of(key), service);
    return sigv4::hmac_sha256(sigv4::bytes_of(key), kScopeEnd);
}

// Each step goes through the record's own `sign`, so a subclass that changes it is honoured.
nb::object signature_key(nb::handle self, nb::handle key, nb::handle date, nb::handle region,
                         nb::handle service) {
    vk::expect_exact(key, str_type(), "getSignatureKey", "key");
    vk::expect_exact(date, str_type(), "getSignatureKey", "dateStamp");
    vk::expect_exact(region, str_type(), "getSignatureKey", "regionName");
    vk::expect_exact(service, str_type(), "getSignatureKey", "serviceName");
    const std::string secret = scoped_secret(key);
    if (is_own(self, "sign", own.sign)) {
        return bytes_of(derive_key(secret, vk::utf8(date), vk::utf8(region), vk::utf8(service)));
    }
    const nb::object step = self.attr("sign");
    nb::object derived = step(nb::bytes(secret.data(), secret.size()), date);
    derived = step(derived, region);
    derived = step(derived, service);
    return step(derived, kScopeEnd);
}

double now_seconds() {
    return vk::double_of(vk::import("time").attr("time")());
}

nb::dict headers(nb::handle self, nb::handle method, nb::handle uri) {
    vk::expect_exact(method, str_type(), "getHeaders", "method");
    vk::expect_exact(uri, str_type(), "getHeaders", "uri");
    const nb::object access = header_member(self, "access_key");
    const nb::object secret = text_member(self, "secret_key");
    const nb::object host = header_member(self, "host");
    const nb::object region = text_member(self, "region");
    const nb::object service = text_member(self, "service");
    const nb::object payload = text_member(self, "empty_payload");
    sigv4::Stamp stamp;
    if (!sigv4::stamp_of(now_seconds(), stamp)) vk::raise(PyExc_ValueError, "year is out of range");

    std::string canonical;
    canonical.reserve(256);
    canonical.append(vk::utf8(method)).append("\n");
    canonical.append(sigv4::canonical_path(vk::utf8(uri))).append("\n");
    canonical.append("\n");  // the query string is always empty
    canonical.append("host:").append(vk::utf8(host)).append("\n");
    canonical.append("x-amz-date:").append(stamp.amzdate).append("\n\n");
    canonical.append(kSignedHeaders).append("\n");
    canonical.append(vk::utf8(payload));

    std::string scope = stamp.datestamp;
    scope.append("/")
        .append(vk::utf8(region))
        .append("/")
        .append(vk::utf8(service))
        .append("/")
        .append(kScopeEnd);

    std::string to_sign(kAlgorithm);
    to_sign.append("\n").append(stamp.amzdate).append("\n").append(scope).append("\n");
    to_sign.append(sigv4::hex(sigv4::sha256(canonical)));

    std::string signature;
    if (is_own(self, "getSignatureKey", own.signature_key) && is_own(self, "sign", own.sign)) {
        const sigv4::Digest key =
            derive_key(scoped_secret(secret), stamp.datestamp, vk::utf8(region), vk::utf8(service));
        signature = sigv4::hex(sigv4::hmac_sha256(sigv4::bytes_of(key), to_sign));
    } else {
        const nb::object key =
            self.attr("getSignatureKey")(secret, nb::str(stamp.datestamp.c_str()), region, service);
        if (!nb::isinstance<nb::bytes>(key)) {
            vk::raise(PyExc_TypeError, "getSignatureKey() must return bytes, not {}",
                      key.type().attr("__name__"));
        }
        signature = sigv4::hex(sigv4::hmac_sha256(vk::bytes_view(key), to_sign));
    }

    std::string authorization(kAlgorithm);
    authorization.append(" Credential=").append(vk::utf8(access)).append("/").append(scope);
    authorization.append(", SignedHeaders=").append(kSignedHeaders);
    authorization.append(", Signature=").append(signature);

    nb::dict result;
    result["x-amz-date"] = nb::str(stamp.amzdate.c_str());
    result["Authorization"] = nb::str(authorization.c_str(), authorization.size());
    return result;
}

}  // namespace

namespace halvix::quelvator {

void define_signer(nb::module_& m) {
    const vk::FieldOpts text{.annotation = str_type()};
    const vk::FieldOpts derived{.init = false, .repr = false, .compare = false, .annotation = str_type()};
    const nb::object cls =
        vk::Record(m, "SignatureV4")
            .doc(
                "Signs requests to a virtual-host object store with AWS Signature Version 4.\n\n"
                "`host` is bucket.service.region[.domain...]; the service and region of the signature\n"
                "come from its second and third labels. `getHeaders(method, uri)` answers the\n"
                "\"x-amz-date\" and \"Authorization\" headers for a request with an empty query and body.")
            .field("access_key", text)
            .field("secret_key", vk::FieldOpts{.repr = false, .annotation = str_type()})
            .field("host", text)
            .field("bucket", derived)
            .field("service", derived)
            .field("region", derived)
            .field("endpoint", derived)
            .field("empty_payload", derived)
            .post_init(&post_init)
            .method("sign", &sign, "key"_a.none(), "msg"_a.none(),
                    nb::sig("def sign(self, key: bytes, msg: str) -> bytes"),
                    "HMAC-SHA256 of the UTF-8 bytes of `msg` under the raw key `key`, as 32 bytes.")
            .method(
                "getSignatureKey", &signature_key, "key"_a.none(), "dateStamp"_a.none(),
                "regionName"_a.none(), "serviceName"_a.none(),
                nb::sig(
                    "def getSignatureKey(self, key: str, dateStamp: str, regionName: str, serviceName: str) "
                    "-> bytes"),
                "The signing key derived from the secret `key` for one date, region and service.")
            .method("getHeaders", &headers, "method"_a.none(), "uri"_a.none(),
                    nb::sig("def getHeaders(self, method: str, uri: str) -> dict[str, str]"),
                    "The headers that sign `method` of the path `uri` on `host` now: a dict of\n"
                    "\"x-amz-date\" and \"Authorization\".")
            .build();
    // The class keeps them for the life of the process.
    own.sign = nb::getattr(cls, "__dict__")["sign"].ptr();
    own.signature_key = nb::getattr(cls, "__dict__")["getSignatureKey"].ptr();
}

}  // namespace halvix::quelvator
