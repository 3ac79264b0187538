// Typed words that several commands read the same way.
#include <vk/py.hpp>

#include "velkor/cmds/kit/words.hpp"

namespace cmd {

nb::object client_id_or_own(nb::handle state, nb::handle words) {
    if (nb::len(words) == 0) return state.attr("clientId");
    return vk::builtin("int")(words[0], 10);
}

nb::object client_id_converter() {
    return nb::cpp_function(&client_id_or_own, nb::name("client_id"));
}

}  // namespace cmd
