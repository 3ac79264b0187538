// Logging through loguru, attributed to the C++ caller.
//
//   vk::log::info("[{}] added {} quotes", symbol, count);   // loguru formats the "{}"
//   vk::log::frame("{}", table_text);                         // level FRAME (25)
//   try { ... } catch (nb::python_error& e) { vk::log::exception(e, "[{}] failed", symbol); }
//   vk::log::exception(task.attr("exception")(), "[{}] failed", symbol);   // an exception object
//
// The record names the C++ module (VK_MODULE_NAME, set per module by the build), the
// function and the line of the call. Each call site keeps its own patched logger, made
// on first use, so a call costs what a plain loguru call costs.
#pragma once

#include <source_location>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nanobind/nanobind.h>

#include "vk/api.hpp"
#include "vk/text.hpp"

#ifndef VK_MODULE_NAME
#define VK_MODULE_NAME "velkor"
#endif

namespace vk::log {
namespace nb = nanobind;

// The text of a log call plus where it was written.
struct Here {
    std::string_view text;
    std::source_location where;
    const char* module;

    template <typename S>
    Here(const S& s, std::source_location loc = std::source_location::current(),
         const char* mod = VK_MODULE_NAME)
        : text(s), where(loc), module(mod) {}
};

// The per-call-site logger (loguru's logger, patched with the call site).
VK_API nb::handle site_logger(const Here& here);

// logger.<method>(text, *args) for the call site; `exception` may be null.
VK_API void emit(const Here& here, const char* method, nb::handle exception, nb::args args);

// C++ text reaches loguru as the str it was made from (vk::pystr); anything else as nanobind
// converts it.
template <typename T>
decltype(auto) loggable(T&& value) {
    if constexpr (std::is_convertible_v<T, std::string_view>) {
        return vk::pystr(std::string_view(value));
    } else {
        return std::forward<T>(value);
    }
}

template <typename... Args>
void at(const char* method, const Here& here, nb::handle exception, Args&&... args) {
    nb::gil_scoped_acquire gil;
    emit(here, method, exception,
         nb::steal<nb::args>(nb::make_tuple(loggable(std::forward<Args>(args))...).release()));
}

template <typename... Args>
void trace(Here here, Args&&... args) {
    at("trace", here, {}, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(Here here, Args&&... args) {
    at("debug", here, {}, std::forward<Args>(args)...);
}
template <typename... Args>
void info(Here here, Args&&... args) {
    at("info", here, {}, std::forward<Args>(args)...);
}
template <typename... Args>
void success(Here here, Args&&... args) {
    at("success", here, {}, std::forward<Args>(args)...);
}
template <typename... Args>
void warning(Here here, Args&&... args) {
    at("warning", here, {}, std::forward<Args>(args)...);
}
template <typename... Args>
void error(Here here, Args&&... args) {
    at("error", here, {}, std::forward<Args>(args)...);
}
template <typename... Args>
void critical(Here here, Args&&... args) {
    at("critical", here, {}, std::forward<Args>(args)...);
}
// The custom table level "FRAME" (severity 25).
template <typename... Args>
void frame(Here here, Args&&... args) {
    at("FRAME", here, {}, std::forward<Args>(args)...);
}

// logger.exception: level ERROR with the exception's traceback.
template <typename... Args>
void exception(const nb::python_error& err, Here here, Args&&... args) {
    at("exception", here, err.value(), std::forward<Args>(args)...);
}

// The same for an exception object held elsewhere (a finished task's exception()).
template <typename... Args>
void exception(nb::handle error, Here here, Args&&... args) {
    at("exception", here, error, std::forward<Args>(args)...);
}

// The loguru logger itself (for sinks, levels and options).
VK_API nb::handle logger();

// Registers the level "FRAME" (25) if it is missing; done when the runtime loads.
VK_API void ensure_levels();

}  // namespace vk::log
