// Shared pieces of halvix.brelline: the module handle, assertion-style checks, and the entry
// points of each file's share of the module body.
#pragma once

#include <vk/vk.hpp>

namespace brelline {
namespace nb = nanobind;

// The module object; its names (record types, enumerations, `logger`) are read through it.
nb::handle module();
nb::object name(const char* attribute);

// Whether the interpreter runs `assert` statements (not under -O).
bool assertions_on();
// AssertionError (with `message`, or none) unless `ok`, when assertions are on.
void require(bool ok, const char* message = nullptr);

// Keeps a background task alive until it is done: the loop holds its tasks weakly.
void keep_until_done(nb::handle task);

// Each file's share of the module body, in the order the module binds them.
void define_connections(nb::module_& m);    // NetworkCxn, PythonCxn, WebSocketCxn
void define_pipe(nb::module_& m);           // Pipe and its send operations
void define_layers(nb::module_& m);         // Runner, Network, NetworkRunner
void define_process(nb::module_& m);        // Process
void define_process_entry(nb::module_& m);  // brellineProcess
void define_pipeline(nb::module_& m);       // Brelline

// Brelline.start (supervisor.cpp).
void start(nb::handle self);

// Plain-form sends whose write task has not started yet (records.cpp).
Py_ssize_t plain_sends_unstarted();

// A write found the next stage gone (its pipe broken): inside a worker, logs it and ends the
// worker with a failure status; elsewhere raises the error (stage.cpp).
void next_stage_gone(nb::python_error& error);

// Every pipe of the pipeline being started, for each worker to close the ends it does not use
// (set by Brelline.start before it forks; stage.cpp reads it in the worker).
void set_pipeline_pipes(nb::object pipes);

}  // namespace brelline
