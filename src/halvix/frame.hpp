// printFrame for C++ callers: the row-count and table lines name the C++ call site (module,
// function and line), as vk::log does, instead of whatever Python frame happens to be
// running the caller.
//
//   #include <halvix/frame.hpp>
//   halvix::printFrame(df, "Positions");               // caption, headers, level as in Python
//   halvix::printFrame(df, "", nb::int_(20), "INFO");
//   co_await halvix::print_frame_in_worker(bars, "SPY History");  // rendered off the loop
//   halvix::print_table(columns, labels, rows, "All Positions");   // rows of cells, no pandas
//   halvix::print_table(table, "All Positions");   // a halvix::TextTable whose lines it made
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include <vk/vk.hpp>

#include "halvix/table_text.hpp"

namespace halvix {
namespace nb = nanobind;

inline void printFrame(nb::handle df, std::string_view caption = "", nb::handle headers = nb::none(),
                       std::string_view level = "FRAME",
                       std::source_location where = std::source_location::current(),
                       const char* module = VK_MODULE_NAME) {
    nb::gil_scoped_acquire gil;
    const nb::handle site = vk::log::site_logger(vk::log::Here(std::string_view{}, where, module));
    vk::import("halvix.frame").attr("_printFrameAt")(site, df, vk::pystr(caption), headers, vk::pystr(level));
}

// A table a command builds as rows of cells (`columns`, the row labels `index`, `rows` of one
// cell a column), laid out as pandas lays out a frame of them, without pandas, in one step.
inline void print_table(nb::handle columns, nb::handle index, nb::handle rows, std::string_view caption = "",
                        std::string_view level = "FRAME",
                        std::source_location where = std::source_location::current(),
                        const char* module = VK_MODULE_NAME) {
    nb::gil_scoped_acquire gil;
    const nb::handle site = vk::log::site_logger(vk::log::Here(std::string_view{}, where, module));
    vk::import("halvix.frame")
        .attr("_printTableAt")(site, columns, index, rows, vk::pystr(caption), vk::pystr(level));
}

// The same for a table whose cells' lines the caller made (halvix/table_text.hpp): none of
// them is a Python value on the way.
inline void print_table(const TextTable& table, std::string_view caption = "",
                        std::string_view level = "FRAME",
                        std::source_location where = std::source_location::current(),
                        const char* module = VK_MODULE_NAME) {
    nb::gil_scoped_acquire gil;
    const nb::handle site = vk::log::site_logger(vk::log::Here(std::string_view{}, where, module));
    const std::string prefix = caption.empty() ? std::string() : std::string(caption) + " :: ";
    const std::size_t rows = table.index.lines.empty() ? 0 : table.index.lines.size() - 1;
    site.attr("info")("{}Row count: {}", vk::pystr(prefix), rows);
    const long long width =
        nb::cast<long long>(vk::attr_path<"shutil.get_terminal_size">()().attr("columns"));
    const std::string text = "\n" + table_text(table, width);
    // No template arguments: braces in cell text are printed as they stand.
    site.attr("log")(vk::pystr(level), nb::str(text.data(), text.size()));
}

// The same for a table that can be large (a bar history, a statement): an awaitable that
// renders it in a worker thread, so the event loop keeps its turns meanwhile, and logs it
// when it is made.
[[nodiscard]] inline nb::object print_frame_in_worker(
    nb::handle df, std::string_view caption = "", nb::handle headers = nb::none(),
    std::string_view level = "FRAME", std::source_location where = std::source_location::current(),
    const char* module = VK_MODULE_NAME) {
    nb::gil_scoped_acquire gil;
    const nb::handle site = vk::log::site_logger(vk::log::Here(std::string_view{}, where, module));
    return vk::import("halvix.frame")
        .attr("_printFrameInWorker")(site, df, vk::pystr(caption), headers, vk::pystr(level));
}

}  // namespace halvix
