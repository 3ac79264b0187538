// PickleCxn: one framed connection over an asyncio stream pair. Frames are a length header of
// `headerBytes` bytes (unsigned, least significant first) followed by the payload. Writers hold
// `writeLock` from their first write to the end of their drain; reads take no lock.
#include "tellvane.hpp"

#include <cstring>
#include <string>
#include <tuple>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tellvane {
using namespace vk::literals;

namespace {

// The very function object registered as the default of `dumps`, kept so that `encoded` can
// recognise it by identity. A handle owns nothing, so `define_connection` takes an extra reference
// to keep the object alive.
nb::handle g_default_dumps;

// `json.dumps` returns a str, while frames carry bytes. The view points into `text`, which
// therefore has to live until the bytes are copied out. {"a": 1} becomes 8 bytes, and 12 on the
// wire with a 4-byte header.
nb::object json_dumps_bytes(nb::handle obj) {
    nb::object text = vk::import("json").attr("dumps"_id)(obj);
    const std::string_view utf8 = vk::utf8(text);
    return nb::bytes(utf8.data(), utf8.size());
}

// ---- construction ---------------------------------------------------------------------------

void post_init(nb::handle self) {
    // Needs a transport with a real socket: asyncio answers None for extra info it lacks, and
    // construction then fails on `fileno`.
    self.attr("writerfd") = self.attr("writer").attr("get_extra_info")("socket").attr("fileno")();
    nb::object key = self.attr("authKey");
    // HMAC works on bytes. Encoding a str key once here also lets `keyed_digest` take its native
    // path, which tests for bytes.
    if (nb::isinstance<nb::str>(key)) self.attr("authKey") = key.attr("encode")("utf-8");
    // Passing None for both asks for the choice made here. Leaving both arguments out does not,
    // because the fields' own defaults are the json pair.
    if (self.attr("loads").is_none() && self.attr("dumps").is_none()) {
        try {
            nb::module_ fast = nb::module_::import_("orjson");
            self.attr("loads") = fast.attr("loads");
            self.attr("dumps") = fast.attr("dumps");
        } catch (...) {
            // Both attributes are set again, since the failure may have come after `loads` was
            // already taken from orjson; the two must belong to the same format.
            self.attr("loads") = vk::import("json").attr("loads");
            // Reads back the default registered for the field instead of wrapping a new function,
            // so that the identity test in `encoded` still matches.
            self.attr("dumps") =
                module().attr("PickleCxn").attr("__dataclass_fields__")["dumps"].attr("default");
        }
    }
}

// ---- handshake ------------------------------------------------------------------------------

// HMAC over the random bytes with the connection's key: BLAKE2b natively, any other hash name
// through the standard library.
nb::bytes keyed_digest(nb::handle key, nb::handle message) {
    nb::object algo = constant("HASH_ALGO");
    // The native path needs a bytes key and blake2b. Anything else goes to Python's hmac, which
    // raises its own errors for a bad key or an unknown hash name.
    if (!nb::isinstance<nb::bytes>(key) || !algo.equal(nb::str("blake2b"))) {
        return nb::borrow<nb::bytes>(vk::import("hmac").attr("new")(key, message, algo).attr("digest")());
    }
    // Room for the largest digest OpenSSL produces; BLAKE2b-512 fills 64 bytes, and `length`
    // reports how many were written.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const std::string_view secret = vk::bytes_view(key);
    const std::string_view data = vk::bytes_view(message);
    if (HMAC(EVP_blake2b512(), secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &length) == nullptr) {
        vk::raise(PyExc_ValueError, "HMAC with blake2b failed");
    }
    // Both sides must arrive at the same length here: `challenge_send` reads exactly
    // CHALLENGE_REPLY_LEN bytes, so a shorter digest would keep it waiting and a longer one would
    // leave bytes in the stream for the next read.
    return nb::bytes(reinterpret_cast<const char*>(out), length);
}

// Compares without letting the time taken tell where the first difference lies, which an ordinary
// comparison would. The sizes are tested first because CRYPTO_memcmp reads the same number of
// bytes from both sides.
bool same_bytes(nb::handle a, nb::handle b) {
    const std::string_view left = vk::bytes_view(a);
    const std::string_view right = vk::bytes_view(b);
    return left.size() == right.size() && CRYPTO_memcmp(left.data(), right.data(), left.size()) == 0;
}

// Two tests, because they cover different spans. `_ownChallenge` stays on the connection after its
// handshake ends, while the register knows challenges still waiting on other connections and in
// forked relatives. An entry sent from A to B passes when this connection's local end is B and its
// peer is A, as that is the same connection seen from the other side.
bool is_our_challenge(nb::handle self, nb::handle random) {
    nb::object own = nb::getattr(self, "_ownChallenge", nb::none());
    if (nb::isinstance<nb::bytes>(own) && own.equal(random)) return true;
    return challenge_outstanding(vk::bytes_view(random), Ends(self.attr("writer")));
}

// Sends random bytes, computes the digest the peer should return, and answers with WELCOME or
// FAILURE. `challenge_reply` on the other end mirrors these steps, so the order and the lengths of
// the messages have to change on both sides together.
vk::Coro challenge_send(nb::object self) {
    nb::object reader = self.attr("reader");
    nb::object writer = self.attr("writer");
    nb::object random = vk::attr_path<"os.urandom">()(constant("RANDBYTES_LEN"));
    self.attr("_ownChallenge") = random;  // beside the record's fields, not one of them
    // Registered before the write, since the bytes can turn up on another connection as soon as
    // they leave. The object lives in the coroutine's frame across the awaits, so its entry is
    // freed when the handshake returns, raises or is destroyed.
    OutstandingChallenge waiting(vk::bytes_view(random), Ends(writer));
    writer.attr("write")(constant("CHALLENGE") + random);
    co_await writer.attr("drain")();
    nb::bytes expected = keyed_digest(self.attr("authKey"), random);
    nb::object reply = co_await reader.attr("readexactly"_id)(constant("CHALLENGE_REPLY_LEN"));
    if (same_bytes(reply, expected)) {
        writer.attr("write")(constant("WELCOME"));
        co_await writer.attr("drain")();
        co_return nb::none();
    }
    // The verdict is drained before the raise so that the peer hears of it. `challenge_reply`
    // reads as many bytes as WELCOME has for either verdict, so the two constants need equal
    // lengths for its rejection error to appear.
    writer.attr("write")(constant("FAILURE"));
    co_await writer.attr("drain")();
    vk::raise(authentication_error(), "digest received didn't verify?");
}

vk::Coro challenge_reply(nb::object self) {
    nb::object reader = self.attr("reader");
    nb::object writer = self.attr("writer");
    // CHALLENGE_SEND_LEN has to equal the length of CHALLENGE plus RANDBYTES_LEN. Otherwise the
    // two sides compute their digests over different random bytes and the handshake fails even
    // with the right key.
    nb::object message = co_await reader.attr("readexactly"_id)(constant("CHALLENGE_SEND_LEN"));
    nb::object tag = constant("CHALLENGE");
    const Py_ssize_t tag_length = nb::len(tag);
    if (assertions_on() && !message[nb::slice(nb::none(), nb::int_(tag_length), nb::none())].equal(tag)) {
        vk::raise(PyExc_AssertionError, "message = {}", nb::repr(message));
    }
    nb::object random = message[nb::slice(nb::int_(tag_length), nb::none(), nb::none())];
    // Has to stand before the digest is written: a refusal after that would come too late to
    // withhold the answer.
    if (is_our_challenge(self, random)) {
        vk::raise(authentication_error(), "challenge refused: it is one of ours coming back");
    }
    writer.attr("write")(keyed_digest(self.attr("authKey"), random));
    co_await writer.attr("drain")();
    nb::object welcome = constant("WELCOME");
    nb::object verdict = co_await reader.attr("readexactly"_id)(nb::len(welcome));
    if (!verdict.equal(welcome)) vk::raise(authentication_error(), "digest sent was rejected");
    co_return nb::none();
}

// ---- writes ---------------------------------------------------------------------------------

Py_ssize_t header_width(nb::handle self) {
    // Read from the connection at each use. Both peers must use the same width, because nothing on
    // the wire states it; 4 bytes can announce at most 4,294,967,295 bytes of payload.
    return nb::cast<Py_ssize_t>(self.attr("headerBytes"_id));
}

// One frame of `payload` as the writer gets it: joined with its header when small.
std::pair<nb::object, nb::object> frame_pieces(nb::handle self, nb::handle payload) {
    const std::string_view data = vk::bytes_view(payload);
    const auto size = static_cast<Py_ssize_t>(data.size());
    nb::bytes header = make_header(size, header_width(self));
    // Above the limit the payload is passed on uncopied, as a second piece. At or below it the
    // second piece is an invalid object, which callers test with `is_valid`.
    if (size > kJoinLimit) return {header, nb::borrow(payload)};
    const std::string_view head = vk::bytes_view(header);
    // Allocated unfilled and written in place to save a copy; both memcpy calls must complete
    // before the object is handed out. A 5-byte payload with a 4-byte header gives 9 bytes: 05 00
    // 00 00, then the payload.
    nb::bytes joined = vk::unfilled_bytes(static_cast<Py_ssize_t>(head.size()) + size);
    char* out = vk::bytes_to_fill(joined);
    std::memcpy(out, head.data(), head.size());
    std::memcpy(out + head.size(), data.data(), data.size());
    return {joined, nb::object()};
}

nb::object encoded(nb::handle self, nb::handle obj);

// What a frame writer is given: raw bytes to frame, an object to encode and frame, or bytes that
// already carry their headers.
enum class Payload { Raw, Object, Framed };

// Encodes and frames outside the lock, then holds the lock from the first write to the drain.
vk::Coro write_frame(nb::object self, nb::object value, Payload kind) {
    nb::object first = value;
    nb::object second;
    if (kind != Payload::Framed) {
        // A failure in `dumps` or in making the header is raised here, before the lock is taken or
        // a byte is written, so the stream stays at a frame boundary.
        std::tie(first, second) = frame_pieces(self, kind == Payload::Object ? encoded(self, value) : value);
    }
    nb::object lock = self.attr("writeLock"_id);
    // A free lock is taken without suspending; only a held one costs a wait.
    if (!acquire_now(lock)) co_await lock.attr("acquire"_id)();
    // Releases the lock when the coroutine ends in whatever way, including an error from the write
    // or the drain.
    LockHold hold(lock);
    nb::object writer = self.attr("writer"_id);
    nb::handle write = "write"_id;
    writer.attr(write)(first);
    // No await separates the two writes and the lock is held, so no other frame can land between a
    // header and its payload.
    if (second.is_valid()) writer.attr(write)(second);
    TV_DRAIN(writer);
    co_return nb::none();
}

// Not a coroutine itself: the type is checked before `write_frame` makes one, so a wrong argument
// is not left to fail halfway through a write.
vk::Coro write_bytes(nb::object self, nb::object b) {
    vk::expect_exact(b, vk::builtin_type<nb::bytes>(), "writeBytes", "b");
    return write_frame(std::move(self), std::move(b), Payload::Raw);
}

// The bytes go out as they are, with no look at their headers. They must be whole frames whose
// header width suits this peer, such as the result of `prepare_with_header`; several frames in a
// row are fine.
vk::Coro write_encoded_bytes(nb::object self, nb::object b) {
    vk::expect_exact(b, vk::builtin_type<nb::bytes>(), "writeEncodedBytes", "b");
    return write_frame(std::move(self), std::move(b), Payload::Framed);
}

// Gives `try_write_bytes` something to await when it skips the write. It yields to the event loop
// once and results in None, just as a finished write does.
nb::object sleep_zero() {
    return asyncio().attr("sleep")(0);
}

// The lock is looked at when this is called, not when the result is awaited: if another writer
// takes it in between, the write waits its turn. A skipped payload is dropped, and the caller
// cannot tell from the awaited result, which is None either way.
nb::object try_write_bytes(nb::object self, nb::object b) {
    vk::expect_exact(b, vk::builtin_type<nb::bytes>(), "tryWriteBytes", "b");
    if (vk::truthy(self.attr("writeLock").attr("locked")())) return sleep_zero();
    return nb::cast(write_frame(std::move(self), std::move(b), Payload::Raw));
}

// A snapshot: the answer holds only until the caller next gives way to the event loop.
bool is_write_locked(nb::handle self) {
    return vk::truthy(self.attr("writeLock").attr("locked")());
}

// The default `dumps` is called directly in C++, sparing a trip through Python. Another encoder
// may return a bytes-like object such as a bytearray, which is copied into bytes because framing
// reads its payload as bytes; a str raises TypeError.
nb::object encoded(nb::handle self, nb::handle obj) {
    nb::object dumps = self.attr("dumps"_id);
    if (dumps.is(g_default_dumps)) return json_dumps_bytes(obj);
    nb::object data = dumps(obj);
    if (!nb::isinstance<nb::bytes>(data)) data = nb::bytes(data);
    return data;
}

nb::object prepare_with_header(nb::handle self, nb::handle obj) {
    nb::object data = encoded(self, obj);
    auto [first, second] = frame_pieces(self, data);
    // A large payload comes back in two pieces and is joined here after all, since a broadcast
    // needs a single object to hand to `write_encoded_bytes`. The header has this connection's
    // width, so the receivers must share it.
    return second.is_valid() ? first + second : first;
}

vk::Coro write_obj(nb::object self, nb::object obj) {
    return write_frame(std::move(self), std::move(obj), Payload::Object);
}

// ---- reads ----------------------------------------------------------------------------------

vk::Coro get_header_size(nb::object self) {
    nb::object reader = self.attr("reader"_id);
    const Py_ssize_t width = header_width(self);
    nb::object header;
    TV_READ_EXACT(header, reader, width);
    // The header is now consumed, so the caller must read exactly this many bytes itself. Calling
    // `read_bytes` next would take the start of the payload for a header.
    co_return halvix::announced_size(header);
}

// The payload size a whole-frame read accepts from `header`. Above MAX_FRAME_BYTES (read at each
// read; None for no cap) the connection is closed before anything is allocated: the peer is
// speaking past what this program agreed to hold, and the stream stands inside a frame.
Py_ssize_t admitted_size(nb::handle self, nb::handle header) {
    const std::optional<long long> most = vk::bound_setting("MAX_FRAME_BYTES", {.none = true});
    if (!most) return read_header(header);
    const nb::object size = halvix::announced_size(header);
    const nb::int_ cap(*most);
    // Compared as Python integers, so a wide header's size is not narrowed to a machine integer
    // first. A size equal to the cap is accepted: with a cap of 1000, 1000 passes and 1001 closes
    // the connection.
    if (size > cap) {
        self.attr("writer"_id).attr("close")();
        vk::raise(PyExc_ConnectionAbortedError,
                  "a frame of {} bytes is over MAX_FRAME_BYTES ({}): the connection is closed", size, cap);
    }
    return read_header(header);
}

vk::Coro read_bytes(nb::object self) {
    nb::object reader = self.attr("reader"_id);
    const Py_ssize_t width = header_width(self);
    nb::object header;
    std::optional<nb::python_error> failure;
    try {
        TV_READ_EXACT(header, reader, width);
    } catch (nb::python_error& e) {
        // Only a stream that ended early is a candidate for the None result; other errors,
        // cancellation among them, pass straight through.
        if (!e.matches(incomplete_read_error())) throw;
        failure.emplace(std::move(e));
    }
    if (failure) {
        // None means the stream ended before a full header arrived, whether no byte came or 2 of
        // 4.
        if (vk::truthy(reader.attr("at_eof")())) co_return nb::none();
        throw std::move(*failure);
    }
    nb::object payload;
    // Outside the try above, so a stream that ends inside a payload raises instead of giving None.
    // An empty frame gives empty bytes, which callers must tell apart from None.
    TV_READ_EXACT(payload, reader, admitted_size(self, header));
    co_return payload;
}

// Unlike `read_bytes`, raises at the end of the stream, because None can be a decoded value (JSON
// null). The whole payload is read before `loads` runs, so a decoding error leaves the stream at
// the next header.
vk::Coro read_obj(nb::object self) {
    nb::object reader = self.attr("reader"_id);
    const Py_ssize_t width = header_width(self);
    nb::object header;
    TV_READ_EXACT(header, reader, width);
    nb::object payload;
    TV_READ_EXACT(payload, reader, admitted_size(self, header));
    co_return self.attr("loads"_id)(payload);
}

// Reads `n` bytes within `timeout` seconds (None: no bound); bytes already buffered need no wait.
nb::object exact_within(nb::handle reader, Py_ssize_t n, nb::handle timeout) {
    return bounded(reader.attr("readexactly")(n), timeout);
}

// Yields (total, piece) pairs and holds one piece at a time, so MAX_FRAME_BYTES is not applied.
// The consumer has to run it to the end: stopping early leaves the rest of the payload where the
// next read expects a header.
vk::AsyncGen read_bytes_streaming(nb::object self) {
    nb::object reader = self.attr("reader"_id);
    const Py_ssize_t width = header_width(self);
    std::optional<nb::object> header = take_buffered(reader, width);
    if (!header) {
        std::optional<nb::python_error> failure;
        try {
            // With `timeoutHeader` at its default of None, an idle connection may wait here
            // without limit for its next frame.
            header = co_await exact_within(reader, width, self.attr("timeoutHeader"));
        } catch (nb::python_error& e) {
            if (!e.matches(incomplete_read_error())) throw;
            failure.emplace(std::move(e));
        }
        if (failure) {
            // A generator has no return value to signal the end with, so the end of the stream is
            // raised as its own exception, where `read_bytes` gives None.
            if (vk::truthy(reader.attr("at_eof")())) vk::raise_object(connection_closed_ok()());
            throw std::move(*failure);
        }
    }
    const Py_ssize_t size = read_header(*header);
    nb::object total = nb::int_(size);
    Py_ssize_t done = 0;
    // The body runs at least once, so an empty frame still yields (0, empty bytes) and the
    // consumer learns that it arrived. With pieces of 1 MiB, a 2.5 MiB frame yields 1, 1 and 0.5
    // MiB.
    do {
        const Py_ssize_t want = std::min(size - done, kPiece);
        std::optional<nb::object> piece = take_buffered(reader, want);
        // The time limit covers one piece, not the frame: a slow transfer goes on as long as each
        // piece arrives within `timeoutBody`.
        if (!piece) piece = co_await exact_within(reader, want, self.attr("timeoutBody"));
        done += want;
        co_yield nb::make_tuple(total, *piece);
    } while (done < size);
}

}  // namespace

nb::object define_connection(nb::module_& m) {
    auto text = [](const char* s) { return nb::str(s); };
    nb::object asyncio_mod = nb::borrow(asyncio());
    nb::object dumps = nb::cpp_function(&json_dumps_bytes, nb::name("dumps"), nb::arg("obj").none(),
                                        "json.dumps of `obj`, encoded as UTF-8.");
    // Set before the record is built, so the first connection already finds it; the reference
    // taken here is the one the bare handle relies on.
    g_default_dumps = dumps.inc_ref();
    // The key is left out of the repr so that printing a connection does not show it. The lock
    // comes from a factory because each connection needs its own: a single default would make
    // unrelated connections wait for one another. `writerfd` starts as None and is filled in by
    // `post_init`.
    return vk::Record(m, "PickleCxn")
        .doc(
            "Frame encoding over several transports, for setting up and communicating across a connection "
            "on which both sides have authenticated.")
        .field("reader", {.annotation = text("asyncio.StreamReader")})
        .field("writer", {.annotation = text("asyncio.StreamWriter")})
        .field("authKey", {.repr = false, .annotation = text("bytes")})
        .field("writerfd", nb::none(), {.annotation = text("int | None")})
        .field("loads", vk::import("json").attr("loads"), {.annotation = text("Callable[..., Any]")})
        .field("dumps", dumps, {.annotation = text("Callable[..., bytes]")})
        .field_factory("writeLock", asyncio_mod.attr("Lock"), {.annotation = text("asyncio.Lock")})
        .field("headerBytes", nb::int_(4), {.annotation = text("int")})
        .field("timeoutHeader", nb::none(), {.annotation = text("float | int | None")})
        .field("timeoutBody", nb::int_(5), {.annotation = text("float | int | None")})
        .post_init(&post_init)
        .coroutine("challengeSend", &challenge_send,
                   "The side that connects sends its challenge to the server.")
        .coroutine("challengeReply", &challenge_reply, "The server replies to the client's challenge.")
        .method("isWriteLocked", &is_write_locked, "Whether the write lock is held.")
        .coroutine("getHeaderSize", &get_header_size, "Read the next length header.")
        .coroutine(
            "writeEncodedBytes", &write_encoded_bytes, nb::arg("b").none(),
            "Write bytes that already carry their length headers (one encoding broadcast to many peers).")
        .method("tryWriteBytes", &try_write_bytes, nb::arg("b").none(),
                "Write `b` as a frame only when no write is in progress (heartbeats, pings).")
        .coroutine("writeBytes", &write_bytes, nb::arg("b").none(), "Write raw bytes as one frame.")
        .coroutine("readBytes", &read_bytes, "Read one whole frame's payload (None at end of stream).")
        .method("readBytesStreaming", &read_bytes_streaming,
                "Yield one frame's payload in pieces of at most 1 MiB.")
        .coroutine("readIntoFile", &read_into_file, nb::arg("targetPath").none(),
                   "Receive the next frame into a file.")
        .coroutine("readIntoFileSendfile", &read_into_file_sendfile, nb::arg("targetPath").none(),
                   "Receive the next frame into a file, the kernel moving the bytes from the socket.")
        .coroutine("writeFromSendfile", &write_from_sendfile, nb::arg("filefd").none(),
                   nb::arg("totalSize").none() = nb::int_(0),
                   "Send a whole open file with the kernel's copy.")
        .coroutine(
            "writeFromSendfileRange",
            [](nb::object self, nb::object filefd, nb::object start, nb::object end) -> vk::Coro {
                // The three checks run before the casts and before the coroutine is made. `filefd`
                // is a bare descriptor number, which keeps nothing open, so the caller must hold
                // the file open until the send has finished.
                vk::expect_exact(filefd, vk::builtin_type<nb::int_>(), "writeFromSendfileRange", "filefd");
                vk::expect_exact(start, vk::builtin_type<nb::int_>(), "writeFromSendfileRange", "start");
                vk::expect_exact(end, vk::builtin_type<nb::int_>(), "writeFromSendfileRange", "end");
                return write_from_sendfile_range(std::move(self), nb::cast<long long>(filefd),
                                                 nb::cast<long long>(start), nb::cast<long long>(end));
            },
            nb::arg("filefd").none(), nb::arg("start").none(), nb::arg("end").none(),
            "Send a byte range of an open file.")
        .coroutine(
            "writeFromFile",
            [](nb::object self, nb::object filepath, nb::object prefix) -> vk::Coro {
                // An exact str is asked for, so a pathlib.Path has to be converted by the caller.
                vk::expect_exact(filepath, vk::builtin_type<nb::str>(), "writeFromFile", "filepath");
                vk::expect_exact(prefix, vk::builtin_type<nb::bytes>(), "writeFromFile", "prefix");
                return write_from_file(std::move(self), std::move(filepath), std::move(prefix));
            },
            nb::arg("filepath").none(), nb::arg("prefix").none() = nb::bytes("", 0),
            "Send a file, after optional prefix bytes, as one frame.")
        .method("preparePickleWithHeader", &prepare_with_header, nb::arg("obj").none(),
                "Encode an object with its length header, for broadcasting.")
        .coroutine("writeObj", &write_obj, nb::arg("obj").none(), "Encode and send one object as a frame.")
        .coroutine("readObj", &read_obj, "Read and decode one frame.")
        .build();
}

}  // namespace tellvane
