// A filter for log messages that come again and again: the first sighting goes out as
// it is, later ones are held back and summarised at most once per report interval, and
// records of messages that went quiet are forgotten. The clock is time.time, read at
// each reading so that tests can drive it.
#include <Python.h>

#include <vk/vk.hpp>

namespace nb = nanobind;

namespace {

nb::handle message_record_type;

nb::object wall_clock() {
    return vk::attr_path<"time.time">()();
}

// ---- MessageRecord ------------------------------------------------------------------

bool should_report(nb::handle self, nb::handle now, nb::handle interval) {
    return (now - self.attr("last_reported")) >= interval;
}

bool is_stale(nb::handle self, nb::handle now, nb::handle expiry_interval) {
    return (now - self.attr("last_updated")) >= expiry_interval;
}

void reset_counter(nb::handle self, nb::handle now) {
    self.attr("last_reported") = now;
    self.attr("last_updated") = now;
    self.attr("count") = nb::int_(0);
}

void increment(nb::handle self, nb::handle now) {
    self.attr("count") = self.attr("count") + nb::int_(1);
    self.attr("last_updated") = now;
}

// "<message> (repeated <count> times since HH:MM:SS)". The time is that of the previous
// output for the key: the first sighting for the first summary, then the last summary,
// so that the count and the time it is counted from agree.
nb::str get_summary(nb::handle self, nb::handle message) {
    vk::expect(message, vk::builtin("str"), "get_summary", "message");
    const nb::handle time = vk::import("time");
    const nb::object since =
        time.attr("strftime")("%H:%M:%S", time.attr("localtime")(self.attr("last_reported")));
    return nb::str("{} (repeated {} times since {})")
        .format(nb::str(message), nb::str(self.attr("count")), since);
}

void build_message_record(nb::module_& m) {
    const nb::handle real = vk::builtin("float");
    message_record_type =
        vk::Record(m, "MessageRecord")
            .doc("What the duplicate-message filter knows about one key.")
            .field("first_seen", vk::FieldOpts{.annotation = real})
            .field("last_reported", vk::FieldOpts{.annotation = real})
            .field("last_updated", vk::FieldOpts{.annotation = real})
            .field("count", nb::int_(1), vk::FieldOpts{.annotation = vk::builtin("int")})
            .method("should_report", &should_report, nb::arg("now").none(), nb::arg("interval").none(),
                    "True when at least `interval` has passed since the last output.")
            .method("get_summary", &get_summary, nb::arg("message").none(),
                    "The summary line for `message` with the count and the time it counts from.")
            .method("reset_counter", &reset_counter, nb::arg("now").none(),
                    "Start counting afresh after an output at `now`.")
            .method("increment", &increment, nb::arg("now").none(), "Count one more sighting at `now`.")
            .method("is_stale", &is_stale, nb::arg("now").none(), nb::arg("expiry_interval").none(),
                    "True when the record has been idle for at least `expiry_interval`.")
            .build()
            .release();
}

// ---- DuplicateMessageHandler --------------------------------------------------------

void handler_post_init(nb::handle self) {
    if (self.attr("cache_expiry_interval").is_none()) {
        self.attr("cache_expiry_interval") = self.attr("report_interval") * nb::int_(2);
    }
}

void clean_stale_records(nb::handle self) {
    const nb::object now = wall_clock();
    const nb::object given = self.attr("cache_expiry_interval");
    const nb::object expiry = vk::truthy(given) ? given : nb::object(nb::int_(0));
    const nb::object registry = self.attr("_message_registry");

    // Collected first: the map is not changed while it is walked.
    nb::list stale;
    for (nb::handle item : registry.attr("items")()) {
        nb::handle record = item[1];
        if (vk::truthy(record.attr("is_stale")(now, expiry))) stale.append(item[0]);
    }
    for (nb::handle key : stale) nb::del(registry[key]);
}

bool handle_message(nb::handle self, nb::handle message, nb::handle key, nb::handle log_func) {
    vk::expect(message, vk::builtin("str"), "handle_message", "message");
    vk::expect(key, vk::builtin("str"), "handle_message", "key", vk::allow_none);

    self.attr("_clean_stale_records")();
    const nb::handle record_key = key.is_none() ? message : key;
    const nb::object now = wall_clock();
    const nb::object registry = self.attr("_message_registry");

    if (!vk::contains(registry, record_key)) {
        // Stored before the log function runs: if it fails, the next sighting is a repeat.
        registry[record_key] = message_record_type(now, now, now);
        log_func(message);
        return true;
    }
    const nb::object record = registry[record_key];
    record.attr("increment")(now);
    if (!vk::truthy(record.attr("should_report")(now, self.attr("report_interval")))) return false;
    log_func(record.attr("get_summary")(message));
    record.attr("reset_counter")(now);
    return true;
}

void clear(nb::handle self, nb::handle key) {
    const nb::object registry = self.attr("_message_registry");
    if (key.is_none()) {
        registry.attr("clear")();
    } else {
        registry.attr("pop")(key, nb::none());
    }
}

void build_handler(nb::module_& m) {
    const nb::handle real = vk::builtin("float");
    const nb::object optional_real = vk::import("typing").attr("Optional")[real];
    vk::Record(m, "DuplicateMessageHandler")
        .doc(
            "Holds back repeated log messages: the first sighting goes out unchanged, then at most\n"
            "one summary line per `report_interval`; keys idle for `cache_expiry_interval` are forgotten.")
        .field("report_interval", nb::float_(30.0), vk::FieldOpts{.annotation = real})
        .field("cache_expiry_interval", nb::none(), vk::FieldOpts{.annotation = optional_real})
        .field_factory("_message_registry", vk::builtin("dict"),
                       vk::FieldOpts{.annotation = vk::builtin("dict")})
        .post_init(&handler_post_init)
        .method("handle_message", &handle_message, nb::arg("message").none(),
                nb::arg("key").none() = nb::none(), nb::arg("log_func").none() = vk::builtin("print"),
                "Pass `message` (or its summary, when due) to `log_func`; True when something went out.")
        .method("_clean_stale_records", &clean_stale_records,
                "Forget every record idle for the expiry interval.")
        .method("clear", &clear, nb::arg("key").none() = nb::none(),
                "Forget the record of `key`, or every record when no key is given.")
        .build();
}

}  // namespace

VK_MODULE(utils, m) {
    m.doc() = "Generic helpers for repetitive actions: a filter for repeated log messages.";
    build_message_record(m);
    build_handler(m);
}
