// A part of _vkcommand_test kept in a file of its own, as a folder module's concerns are.
#include <velkor/cmds/kit/kit.hpp>

VK_MODULE_PART(alpha, m) {
    m.attr("order").attr("append")("alpha");
    m.def("alpha_answer", [] { return 42; });
}
