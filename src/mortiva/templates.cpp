// CrandivTemplates: the template store. A template is predicate lines with "{variable}"
// placeholders; an instance is a template filled with properties under a name, its predicates
// created in the runtime. Built-in templates ship here; others are read from files.
#include <vk/vk.hpp>

#include <velkor/product/answers.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Both comparisons are strict, so equal averages match neither line. The text goes through
// format_map, so single braces mark placeholders and a literal brace has to be doubled.
constexpr const char* kFlipper =
    "# Flip with the trend: long above the slow average, short below it.\n"
    "{watch_symbol} ema 12 > ema 26: buy {watch_symbol} {qty} {algo}\n"
    "{watch_symbol} ema 12 < ema 26: sell {watch_symbol} {qty} {algo}\n";

// {watch_symbol} and {level} have no entry in template_defaults, so the caller's properties must
// supply both.
constexpr const char* kBreakout =
    "# Enter on a break of a level, leave on a return below it.\n"
    "{watch_symbol} last > {level}: buy {watch_symbol} {qty} {algo}\n"
    "{watch_symbol} last < {level}: sell {watch_symbol} {qty} {algo}\n";

// Builds a new dict on each call, so a caller that changes its copy does not affect later
// look-ups.
nb::dict builtin_templates() {
    nb::dict templates;
    templates["algo_flipper.dsl"] = kFlipper;
    templates["level_breakout.dsl"] = kBreakout;
    return templates;
}

// Defaults for the variables a template leaves optional.
nb::dict template_defaults() {
    nb::dict defaults;
    defaults["qty"] = "100";
    defaults["algo"] = "AF";
    return defaults;
}

// The clock is read without a time zone, so the text is local time with no offset.
nb::object now_text() {
    return vk::attr_path<"datetime.datetime.now">()().attr("isoformat")();
}

// Gives each store its own containers: templates maps a name to its text, instances maps a
// (template name, instance name) pair to predicate ids, and events keeps records in the order they
// happened.
void post_init(nb::handle self) {
    self.attr("templates") = nb::dict();
    self.attr("instances") = nb::dict();
    self.attr("events") = nb::list();
}

// A template or property the store lacks: a KeyError (what a look-up raises) whose text is its
// message, where KeyError's own reads as the quoted form of a key.
nb::handle missing() {
    return vk::type("mortiva.templates", "TemplateMissing");
}

// Only None counts as missing, so a template whose text is empty is still loaded.
nb::object template_of(nb::handle self, nb::handle template_name) {
    const nb::object text = self.attr("templates").attr("get")(template_name);
    if (text.is_none()) vk::raise(missing(), "Template '{}' is not loaded", template_name);
    return text;
}

// part is the built-in's own key and template_name the key it is stored under, so one built-in can
// be loaded under several names. A name already in use gets the new text.
void from_builtin(nb::handle self, nb::handle part, nb::handle template_name) {
    const nb::object text = builtin_templates().attr("get")(part);
    if (text.is_none()) {
        vk::raise(missing(), "No built-in template '{}' (built-in: {})", part,
                  nb::str(", ").attr("join")(builtin_templates()));
    }
    self.attr("templates")[template_name] = text;
}

// The file is read once, here, so later edits need another call. A failed read raises before the
// assignment and leaves any earlier template of that name in place.
void from_file(nb::handle self, nb::handle path, nb::handle template_name) {
    self.attr("templates")[template_name] = vk::import("pathlib").attr("Path")(path).attr("read_text")();
}

// Also bound as preview_template, so a preview shows the same text that activate hands to the
// loader for the same arguments.
nb::object fill(nb::handle self, nb::handle template_name, nb::handle properties) {
    // The defaults go in first so that the caller's properties win, and the fresh dict keeps the
    // caller's own unchanged. With watch_symbol XYZ and level 500, the first breakout rule becomes
    // "XYZ last > 500: buy XYZ 100 AF".
    nb::dict values = template_defaults();
    values.update(properties);
    try {
        return template_of(self, template_name).attr("format_map")(values);
    } catch (nb::python_error& e) {
        // format_map raises KeyError for a placeholder without a value. Other errors, such as a
        // ValueError for an unmatched brace, pass through unchanged.
        if (!e.matches(PyExc_KeyError)) throw;
        vk::raise(missing(), "Template '{}' needs the property {}", template_name, nb::str(e.value()));
    }
}

// events_of filters on the "template" and "name" keys written here, so they must change together.
void record_event(nb::handle self, nb::handle template_name, nb::handle name, const char* what) {
    self.attr("events").attr("append")(
        product::answer({{"template", template_name}, {"name", name}, {"event", what}, {"at", now_text()}}));
}

nb::object activate(nb::handle self, nb::handle template_name, nb::handle name, nb::handle properties,
                    bool enable) {
    const nb::object runtime = self.attr("runtime");
    const nb::object loader = vk::import("mortiva.crandiv_dsl").attr("CrandivDSLLoader")(runtime);
    // The loader is told not to activate, whatever enable says; enable only picks the second item
    // of the returned tuple. A failure in filling or loading leaves no instance and no event.
    const nb::object loaded =
        loader.attr("load")(fill(self, template_name, properties), "activate"_a = false);
    const nb::object created = loaded[nb::int_(0)];
    // The object stored here is also the third item returned, not a copy, so a caller that alters
    // it alters what deactivate will remove.
    self.attr("instances")[nb::make_tuple(template_name, name)] = created;
    record_event(self, template_name, name, "started");
    return nb::make_tuple(nb::len(created), enable ? nb::object(loaded[nb::int_(1)]) : nb::object(nb::list()),
                          created);
}

void deactivate(nb::handle self, nb::handle template_name, nb::handle name) {
    // Popping forgets the instance before its predicates are removed. An unknown pair yields an
    // empty list, so the loop does nothing, and the "stopped" event is still recorded.
    const nb::object ids =
        self.attr("instances").attr("pop")(nb::make_tuple(template_name, name), nb::list());
    for (nb::handle id : ids) {
        // An id whose look-up gives None is skipped, so remove is not called for it.
        if (!self.attr("runtime")[id].is_none()) self.attr("runtime").attr("remove")(id);
    }
    record_event(self, template_name, name, "stopped");
}

nb::dict health(nb::handle self) {
    // One report supplies both predicate counts. They are not filtered by this store's instances.
    const nb::object report = self.attr("runtime").attr("report")();
    const nb::object templates = self.attr("templates"), instances = self.attr("instances");
    const nb::object stored = report[nb::int_(0)], active = report[nb::int_(1)];
    return product::answer({{"templates", nb::len(templates)},
                            {"instances", nb::len(instances)},
                            {"predicates", nb::len(stored)},
                            {"active", nb::len(active)}});
}

// With ids 4, 5 and 6, of which the report's active part holds 4 and 6, the answer is 3 predicates
// and 2 active. An unknown instance gives zeros rather than an error.
nb::dict summary(nb::handle self, nb::handle template_name, nb::handle name) {
    const nb::object ids =
        self.attr("instances").attr("get")(nb::make_tuple(template_name, name), nb::list());
    const nb::object active = self.attr("runtime").attr("report")()[nb::int_(1)];
    Py_ssize_t running = 0;
    for (nb::handle id : ids) running += vk::contains(active, id) ? 1 : 0;
    return product::answer(
        {{"template", template_name}, {"name", name}, {"predicates", nb::len(ids)}, {"active", running}});
}

// Matches by name alone, so an instance stopped and started again under the same pair shows the
// events of both runs.
nb::list events_of(nb::handle self, nb::handle template_name, nb::handle name) {
    nb::list mine;
    for (nb::handle event : self.attr("events")) {
        if (event["template"].equal(template_name) && event["name"].equal(name)) mine.append(event);
    }
    return mine;
}

}  // namespace

VK_MODULE(templates, m) {
    m.doc() =
        "The predicate template store: built-in and file templates filled with properties into instances.";
    // A separate copy for callers to read; from_builtin builds its own dict, so changing this one
    // does not change what can be loaded.
    m.attr("BUILTIN_TEMPLATES") = builtin_templates();
    nb::dict attributes;
    attributes["__module__"] = m.attr("__name__");
    attributes["__qualname__"] = "TemplateMissing";
    attributes["__doc__"] = "A template or a property the store lacks; its text is its message.";
    // is_method makes the function bind like a Python method and receive the exception as self. It
    // reads args[0], so the exception must be raised with a message.
    attributes["__str__"] = nb::cpp_function(
        [](nb::handle self) { return nb::str(nb::handle(self.attr("args")[0])); }, nb::is_method());
    // missing() finds this class by module and attribute name, so renaming either means changing
    // it there too.
    m.attr("TemplateMissing") =
        vk::builtin("type")("TemplateMissing", nb::make_tuple(nb::handle(PyExc_KeyError)), attributes);
    // runtime is the only declared field; the three containers are set in post_init, which must
    // run before any method.
    vk::Record(m, "CrandivTemplates")
        .doc("Templates by name, and the instances started from them, over a predicate runtime.")
        .field("runtime")
        .post_init(&post_init)
        .method("from_builtin", &from_builtin, "name"_a, "templateName"_a)
        .method("from_file", &from_file, "path"_a, "templateName"_a)
        .method("preview_template", &fill, "templateName"_a, "properties"_a)
        .method("activate", &activate, "templateName"_a, "name"_a, "properties"_a, nb::kw_only(),
                "enable"_a = true)
        .method("deactivate", &deactivate, "templateName"_a, "name"_a)
        .method("get_system_health_report", &health)
        .method("get_performance_summary", &summary, "templateName"_a, "name"_a)
        .method("get_performance_events", &events_of, "templateName"_a, "name"_a)
        .build();
}
