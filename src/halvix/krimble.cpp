// FetchCache: the body of one address as fetched today (US/Eastern), or within the current
// refresh window, kept as a text file so later calls of the day read it instead of fetching.
//
// A body is kept only when the response reports success (`is_success`, or `ok`); it is
// written in the locale's encoding, as open(path, "w") writes, to a temporary file in the
// cache directory that is then renamed over the day's file (vk::write_file_atomically); the
// temporaries a writer killed mid-write left for that file are removed before it is written.
//
// The key names a file directly in the cache directory and nothing else: a key that would
// reach beyond it ("..", a "/", an absolute name) or that the file system would cut short (a
// NUL) is refused by name, at construction and at every get(), since the fields may change.
// `refreshMinutes` is None or a whole number of minutes up to MAX_REFRESH_MINUTES, checked
// likewise: NaN, an infinity or a huge number would turn the window off or make a name no file
// system takes. 0 stays admitted: it fails each get() with a division by zero, touching nothing.
#include <cmath>

#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nanobind::literals;

namespace {

// The info lines name the caller of get(): its frame is the innermost Python one here.
void info_for_caller(const std::string& message) {
    vk::log::logger().attr("opt")("depth"_a = 0).attr("info")(vk::pystr(message));
}

std::string text_form(nb::handle self) {
    std::string out = vk::str(self.type().attr("__qualname__")) + "(";
    const char* masked[] = {"headers", "params"};
    bool first = true;
    for (nb::handle field : vk::import("dataclasses").attr("fields")(self)) {
        const std::string name = vk::str(field.attr("name"));
        out += (first ? "" : ", ") + name + "=";
        first = false;
        bool hidden = false;
        for (const char* m : masked) hidden = hidden || name == m;
        out += hidden ? "<hidden>" : vk::str(nb::repr(nb::getattr(self, field.attr("name"))));
    }
    return out + ")";
}

void check_filename(nb::handle filename) {
    vk::expect(filename, vk::builtin("str"), "FetchCache", "filename");
    const std::string key = vk::str(filename);
    if (key.empty() || key == "." || key == ".." || key.find('/') != std::string::npos ||
        key.find('\0') != std::string::npos) {
        vk::raise(PyExc_ValueError,
                  "FetchCache filename {} is no plain file name: it must name a file directly in "
                  "cacheDir (no '/', NUL, '.' or '..')",
                  nb::repr(filename));
    }
}

void check_refresh_minutes(nb::handle minutes) {
    if (minutes.is_none()) return;
    const long long most = *vk::bound_setting("MAX_REFRESH_MINUTES", {.least = 1});
    const bool is_float = nb::isinstance<nb::float_>(minutes);
    if (nb::isinstance<nb::bool_>(minutes) || !(nb::isinstance<nb::int_>(minutes) || is_float)) {
        vk::refuse_type(minutes, "int", "FetchCache", "refreshMinutes", vk::allow_none);
    }
    bool fits = true;
    if (is_float) {
        const double value = vk::float_value(minutes);
        fits = std::isfinite(value) && value == std::floor(value) && value >= 0 &&
               value <= static_cast<double>(most);
    } else {
        fits = minutes >= nb::int_(0) && minutes <= nb::int_(most);
    }
    if (!fits) {
        vk::raise(PyExc_ValueError,
                  "FetchCache refreshMinutes must be None or a whole number of minutes from 0 to {} "
                  "(MAX_REFRESH_MINUTES), not {}",
                  most, nb::repr(minutes));
    }
}

void check_fields(nb::handle self) {
    check_filename(self.attr("filename"));
    check_refresh_minutes(self.attr("refreshMinutes"));
}

void post_init(nb::handle self) {
    check_fields(self);
    vk::import("os").attr("makedirs")(self.attr("cacheDir"), "exist_ok"_a = true);
}

// "<filename>-<YYYY-MM-DD>[-<window>]" for the moment `now` (Unix seconds).
nb::str cache_name(nb::handle self, nb::handle now) {
    nb::object eastern = vk::import("zoneinfo").attr("ZoneInfo")("US/Eastern");
    nb::object date = vk::import("datetime").attr("datetime").attr("fromtimestamp")(now, eastern);
    std::string name = vk::str(self.attr("filename")) + "-" + vk::str(date.attr("strftime")("%Y-%m-%d"));
    nb::object minutes = self.attr("refreshMinutes");
    if (!minutes.is_none()) {
        nb::object width = minutes * nb::int_(60);
        const nb::object windows = nb::borrow(now) / width;
        name += "-" + vk::str(vk::builtin("int")(windows));
    }
    return vk::pystr(name);
}

// A status the client reports as an error; a response that reports none counts as a success.
bool failed_status(nb::handle response, std::string& status) {
    for (const char* flag : {"is_success", "ok"}) {
        if (!nb::hasattr(response, flag)) continue;
        nb::object value = response.attr(flag);
        if (nb::isinstance<nb::callable>(value)) continue;
        for (const char* code : {"status_code", "status"}) {
            if (nb::hasattr(response, code)) status = vk::str(response.attr(code));
        }
        return !nb::cast<bool>(nb::bool_(value));
    }
    return false;
}

vk::Coro get(nb::object self) {
    check_fields(self);
    nb::object now = vk::attr_path<"time.time">()();
    nb::str name = cache_name(self, now);
    nb::object path = vk::import("pathlib").attr("Path")(self.attr("cacheDir")) / name;
    self.attr("filepath") = path;
    const std::string shown = vk::str(path);
    vk::log::trace(std::string("Using cache path: ") + shown + " " + text_form(self));

    const std::string key = vk::str(self.attr("filename"));
    if (nb::cast<bool>(vk::import("os.path").attr("isfile")(path))) {
        info_for_caller("Returning previously cached path for " + key + " at " + shown);
        co_return path.attr("read_text")();
    }

    info_for_caller("Fetching " + key + " from " + vk::str(self.attr("url")) + " into " + shown);
    nb::object response = co_await self.attr("session").attr("get")(
        self.attr("url"), "headers"_a = self.attr("headers"), "params"_a = self.attr("params"));
    nb::object body = co_await response.attr("text")();

    std::string status;
    if (failed_status(response, status)) {
        // An error page must not become the day's answer: hand it back, keep nothing.
        vk::log::warning(std::string("Not caching ") + key + ": the response status is " + status);
        co_return body;
    }
    // Written as open(path, "w") would write it (the locale's encoding), beside the target and
    // renamed over it, so a half-written file is never a hit.
    nb::object encoding = vk::import("locale").attr("getpreferredencoding")(false);
    const nb::bytes data(body.attr("encode")(encoding));
    vk::remove_abandoned_temporaries(path);
    vk::write_file_atomically(path, std::string_view(data.c_str(), data.size()));
    co_return body;
}

}  // namespace

VK_MODULE(krimble, m) {
    m.doc() = "The text of an address, fetched at most once a day (or per refresh window) and kept on disk.";
    m.attr("MAX_REFRESH_MINUTES") = 366 * 24 * 60;  // the longest refresh window, in minutes (a year)
    vk::Record(m, "FetchCache")
        .doc(
            "Body text of `url`, fetched through `session` at most once per US/Eastern day, or per "
            "window of `refreshMinutes`, and kept in `cacheDir`.")
        .field("session")
        .field("url")
        .field("filename")
        .field("refreshMinutes", nb::none())
        .field("headers", nb::none())
        .field("params", nb::none())
        .field("filepath", nb::none())
        .field_factory("cacheDir",
                       vk::attr_path<"functools.partial">()(vk::import("pathlib").attr("Path"), ".cache"))
        .post_init(&post_init)
        .method("__repr__", [](nb::handle self) { return vk::pystr(text_form(self)); })
        .coroutine("get", &get, "The body text: from today's file when there is one, else fetched and kept.")
        .build();
}
