// Python operators whose answer is an object, for values that compare element-wise (pandas
// columns answer a column of booleans, where nanobind's own operators answer one bool).
//
//   const nb::object due = product::compare(frame["date"], today, Py_LE);
#pragma once

#include <nanobind/nanobind.h>
#include <vk/api.hpp>

namespace product {
namespace nb = nanobind;

// `a <op> b` as the interpreter evaluates it (op: Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE).
VK_API nb::object compare(nb::handle a, nb::handle b, int op);

}  // namespace product
