// The business errors a command may raise for the host's API layer: each carries a code,
// an HTTP status and a detail map beside its message.
#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// code: the given one when it is non-empty, else the class's default; status: always the
// class's; detail: the given map when it is non-empty, else a new empty one.
void init_error(nb::handle self, nb::object message, nb::object code, nb::object detail) {
    // All three checks run before anything is set on the instance, so a wrong argument leaves no
    // half-filled error.
    vk::expect(message, vk::builtin("str"), "CommandError", "message");
    vk::expect(code, vk::builtin("str"), "CommandError", "code", vk::allow_none);
    vk::expect(detail, vk::builtin("dict"), "CommandError", "detail", vk::allow_none);
    const bool has_code = !code.is_none() && nb::len(code) > 0;
    const bool has_detail = !detail.is_none() && nb::len(detail) > 0;
    // Read through the instance, so a subclass's own default wins: NotFoundError raised with code
    // "" or None gets "NOT_FOUND".
    self.attr("code") = has_code ? code : nb::object(self.attr("default_code"));
    // A custom code leaves this alone: a GatewayError given its own code still has status 502.
    self.attr("status") = self.attr("default_status");
    // A non-empty map is kept by reference, so later changes to it show in the error; the fresh
    // dict keeps errors without detail from sharing one.
    self.attr("detail") = has_detail ? detail : nb::dict();
    // Only the message reaches Exception, so str(error) is the message alone.
    nb::handle(PyExc_Exception).attr("__init__")(self, message);
}

// Does the work of a Python `class` statement through type(). It writes into the caller's
// `attributes` dict, so each class needs a dict of its own.
nb::object make_error_class(nb::module_& m, const char* name, nb::handle base, const char* doc,
                            nb::dict attributes) {
    attributes["__module__"] = m.attr("__name__");
    attributes["__qualname__"] = name;
    attributes["__doc__"] = doc;
    nb::object cls = vk::builtin("type")(name, nb::make_tuple(base), attributes);
    m.attr(name) = cls;
    return cls;
}

nb::dict defaults(const char* code, int status) {
    nb::dict attributes;
    attributes["default_code"] = code;
    attributes["default_status"] = status;
    return attributes;
}

}  // namespace

VK_MODULE(errors, m) {
    m.doc() = "Business errors of the command API: a code, an HTTP status and a detail map per error.";

    nb::dict base_attributes = defaults("COMMAND_ERROR", 400);
    // Defined on the base alone; the subclasses inherit it and differ only in their defaults.
    // `.none()` lets None through to init_error, whose own check then rejects it for the message.
    base_attributes["__init__"] =
        nb::cpp_function(&init_error, nb::is_method(), nb::name("__init__"), "message"_a.none(),
                         nb::kw_only(), "code"_a.none() = nb::none(), "detail"_a.none() = nb::none());
    nb::object command_error = make_error_class(
        m, "CommandError", PyExc_Exception,
        "Base of the business errors of a command.\n\n"
        "A command that needs to report a business error raises a subclass of CommandError rather "
        "than returning an error map; the API layer turns it into a structured JSON response with "
        "the error's code, HTTP status, message and detail map.",
        base_attributes);

    make_error_class(m, "InvalidInputError", command_error,
                     "Invalid arguments, unknown modes, missing required fields → HTTP 400.",
                     defaults("INVALID_INPUT", 400));
    make_error_class(m, "NotFoundError", command_error,
                     "Symbol, order, contract, or resource not found → HTTP 404.",
                     defaults("NOT_FOUND", 404));
    make_error_class(m, "GatewayError", command_error,
                     "IBKR or external data source unreachable / timeout → HTTP 502.",
                     defaults("GATEWAY_ERROR", 502));

    // Each name must match a class made above, or a star import of the module fails.
    nb::list all;
    for (const char* name : {"CommandError", "InvalidInputError", "NotFoundError", "GatewayError"})
        all.append(name);
    m.attr("__all__") = all;
}
