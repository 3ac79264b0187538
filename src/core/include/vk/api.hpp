// VK_API marks what libvkcore exports. nanobind's namespace has hidden visibility, and
// GCC would otherwise hide every function whose signature mentions a nanobind type.
#pragma once

#define VK_API __attribute__((visibility("default")))
