// halvix.quelvator: AWS Signature Version 4 request signing, and a harness that signs and
// fetches one stored object from the command line (the `quelvator` program).
#include <vk/vk.hpp>

#include "quelvator.hpp"

VK_MODULE(quelvator, m) {
    m.doc() =
        "AWS Signature Version 4 request signing (`SignatureV4`), and `main`, the `quelvator`\n"
        "program that signs and fetches one stored object.";
    halvix::quelvator::define_signer(m);
    halvix::quelvator::define_harness(m);
}
