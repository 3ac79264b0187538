// Tables into the log: a row-count line, then the table rendered by pandas at the
// terminal's width, whole or in chunks that repeat the column headers.
//
// A table a command builds itself as rows of cells (`printTable`, halvix::print_table) is laid
// out by halvix/table_text.hpp, in one step without pandas, as pandas lays out a frame of those cells as
// objects (each value as pandas shows an object: a float to six places with its zeros trimmed, anything else
// as its text; labels left, cells right, blocks of columns at the width): a thousand positions' table took
// pandas 60 ms to build, sort and print, holding the loop.
//
// A large table (a bar history, a long statement) takes seconds to render; C++ callers on
// the event loop render it in a worker thread (`_printFrameInWorker`, through
// halvix::print_frame_in_worker) and log it from the loop, which keeps its turns meanwhile.
// pandas' display options are process-wide, so one render at a time holds them.
//
// The lines name the caller of printFrame. A Python caller is found by loguru on the
// Python stack (this module has no Python frame of its own); a C++ module passes its call
// site through the helper in halvix/frame.hpp, which calls `_printFrameAt` with the
// runtime's logger for that site.
//
// `setupLogger` accepts, once, a FRAME level the runtime already registered at severity 25;
// any later call is refused as loguru refuses it.
#include <Python.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <vk/vk.hpp>

#include "halvix/table_text.hpp"

namespace nb = nanobind;

namespace {

// pandas' scoped display options, left on every way out (errors included).
class ScopedDisplayOptions {
  public:
    explicit ScopedDisplayOptions(long long width)
        : context_(vk::import("pandas").attr("option_context")(
              "display.max_rows", nb::none(), "display.max_columns", nb::none(), "display.width", width,
              "display.max_colwidth", nb::none())) {
        context_.attr("__enter__")();
    }
    ScopedDisplayOptions(const ScopedDisplayOptions&) = delete;
    ScopedDisplayOptions& operator=(const ScopedDisplayOptions&) = delete;
    ~ScopedDisplayOptions() {
        try {
            context_.attr("__exit__")(nb::none(), nb::none(), nb::none());
        } catch (nb::python_error& e) {
            e.discard_as_unraisable("restoring pandas display options");
        }
    }

  private:
    nb::object context_;
};

// COLUMNS when it holds a positive integer, else the terminal of standard output, else 80.
long long terminal_width() {
    return nb::cast<long long>(vk::attr_path<"shutil.get_terminal_size">()().attr("columns"));
}

// An int of any size as a count, held within +-2**62 so that steps over it cannot overflow.
long long as_count(nb::handle value) {
    return vk::clamped(value, -(1LL << 62), 1LL << 62);
}

// The right to render: held for one table's text, waited for without the interpreter lock
// (the holder may be a worker thread that needs it to finish).
class RenderTurn {
  public:
    RenderTurn() {
        const nb::gil_scoped_release unlocked;
        lock_ = std::unique_lock(mutex());
    }

  private:
    static std::mutex& mutex() {
        static std::mutex turns;
        return turns;
    }
    std::unique_lock<std::mutex> lock_;
};

void log_table(nb::handle to, nb::handle level, nb::handle text) {
    // No template arguments: braces in cell text are printed as they stand.
    to.attr("log")(level, nb::str("\n") + nb::borrow<nb::str>(text));
}

// What printFrame checks and shows before any table: the arguments, the row count line.
struct Frame {
    long long step = 0;  // rows per chunk; 0 is the whole table in one
    nb::object rows;
    nb::str prefix;
};

Frame checked(nb::handle df, nb::handle caption, nb::handle headers, nb::handle level) {
    vk::expect(caption, vk::builtin("str"), "printFrame", "caption");
    const nb::object chunk = vk::expect_integer(headers, "printFrame", "headers", vk::allow_none);
    vk::expect(level, vk::builtin("str"), "printFrame", "level");
    const nb::str title = nb::borrow<nb::str>(caption);
    Frame frame;
    frame.rows = df.attr("shape")[0];
    frame.prefix = nb::len(title) > 0 ? nb::str(title + nb::str(" :: ")) : nb::str("");
    frame.step = chunk.is_none() ? 0 : as_count(chunk);
    return frame;
}

// The table's texts, whole or in chunks that repeat the headers, each handed to `emit` as
// it is made (a failure keeps the ones before it).
template <class Emit>
void render(nb::handle df, const Frame& frame, Emit&& emit) {
    const RenderTurn turn;
    const ScopedDisplayOptions options(terminal_width());
    if (frame.step == 0) {
        emit(nb::str(df));
        return;
    }
    const long long count = as_count(frame.rows);
    const nb::object positional = df.attr("iloc");
    for (long long i = 0; frame.step > 0 && i < count; i += frame.step) {
        const nb::object rows = positional[nb::slice(nb::int_(i), nb::int_(i + frame.step), nb::none())];
        emit(nb::str(nb::handle(rows)));  // str(rows): nb::str of an object would only re-label it
    }
}

// Steps common to both entry points; `to` is a logger that names the caller.
void printFrame(nb::handle to, nb::handle df, nb::handle caption, nb::handle headers, nb::handle level) {
    const Frame frame = checked(df, caption, headers, level);
    to.attr("info")("{}Row count: {}", frame.prefix, frame.rows);
    try {
        render(df, frame, [&](nb::handle text) { log_table(to, level, text); });
    } catch (nb::python_error& e) {
        // A failed table must not fail the command that prints it. Ctrl-C still passes.
        if (!e.matches(PyExc_Exception)) throw;
        vk::log::exception(e, "Got excepts?");
    }
}

// The worker's part of `_printFrameInWorker`: (the texts made, the exception that stopped
// the rest or None).
nb::object render_texts(nb::handle df, long long step, nb::handle rows) {
    nb::list texts;
    try {
        render(df, Frame{.step = step, .rows = nb::borrow(rows)},
               [&](nb::handle text) { texts.append(text); });
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::make_tuple(texts, e.value());
    }
    return nb::make_tuple(texts, nb::none());
}

vk::Coro print_frame_in_worker(nb::object to, nb::object df, nb::object caption, nb::object headers,
                               nb::object level) {
    const Frame frame = checked(df, caption, headers, level);
    to.attr("info")("{}Row count: {}", frame.prefix, frame.rows);
    static const nb::handle worker = nb::cpp_function(&render_texts).release();
    const nb::object made =
        co_await vk::attr_path<"asyncio.to_thread">()(worker, df, nb::int_(frame.step), frame.rows);
    try {
        for (nb::handle text : nb::borrow<nb::list>(made[0])) log_table(to, level, text);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vk::log::exception(e, "Got excepts?");
        co_return nb::none();
    }
    if (nb::object failure = made[1]; !failure.is_none()) vk::log::exception(failure, "Got excepts?");
    co_return nb::none();
}

// ---------------------------------------------------------------------------- printTable

nb::str table_text(nb::handle names, nb::handle labels, nb::handle rows, long long width) {
    halvix::TextTable table;
    table.index.add({});
    for (nb::handle label : labels) table.index.add(halvix::line_of(vk::str(nb::str(label))));
    std::vector<halvix::Column>& columns = table.columns;
    for (nb::handle name : names) columns.emplace_back().add(halvix::line_of(vk::str(nb::str(name))));
    const std::size_t count = columns.size();
    for (halvix::Column& column : columns) column.lines.reserve(table.index.lines.size());
    std::size_t rowCount = 0;
    for (nb::handle row : rows) {
        std::size_t i = 0;
        for (nb::handle value : row) {
            if (i >= count) vk::raise(PyExc_ValueError, "printTable: a row has more cells than columns");
            columns[i++].add(halvix::cell_text(value));
        }
        if (i != count) vk::raise(PyExc_ValueError, "printTable: a row has fewer cells than columns");
        ++rowCount;
    }
    if (count > 0 && table.index.lines.size() != rowCount + 1)
        vk::raise(PyExc_ValueError, "printTable: {} labels for {} rows", table.index.lines.size() - 1,
                  nb::len(rows));
    const std::string out = halvix::table_text(table, width);
    return nb::str(out.c_str(), out.size());
}

void print_table(nb::handle to, nb::handle names, nb::handle labels, nb::handle rows, nb::handle caption,
                 nb::handle level) {
    vk::expect(caption, vk::builtin("str"), "printTable", "caption");
    vk::expect(level, vk::builtin("str"), "printTable", "level");
    const nb::str title = nb::borrow<nb::str>(caption);
    const nb::str prefix = nb::len(title) > 0 ? nb::str(title + nb::str(" :: ")) : nb::str("");
    to.attr("info")("{}Row count: {}", prefix, nb::len(rows));
    log_table(to, level, table_text(names, labels, rows, terminal_width()));
}

// loguru looks for the caller above its own frames: with no Python frame of ours on the
// stack, that is the Python code that called printFrame.
nb::handle python_caller_logger() {
    return vk::log::logger();
}

void setupLogger() {
    // The runtime may have put FRAME in place for its own table lines before the host calls
    // this; the first call accepts that level, any later call is refused as loguru refuses it.
    static bool called = false;
    const nb::handle logger = vk::log::logger();
    if (!called) {
        try {
            const nb::object existing = logger.attr("level")("FRAME");
            if (nb::cast<long long>(existing.attr("no")) == 25) {
                called = true;
                return;
            }
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
    }
    logger.attr("level")("FRAME", nb::arg("no") = 25);
    called = true;
}

}  // namespace

VK_MODULE(frame, m) {
    m.doc() = "Tables (pandas data frames) printed into the log at the terminal's width.";
    m.def("setupLogger", &setupLogger,
          "Register the log level FRAME (severity 25) for table text; call once per process.");
    m.def(
        "printFrame",
        [](nb::handle df, nb::handle caption, nb::handle headers, nb::handle level) {
            printFrame(python_caller_logger(), df, caption, headers, level);
        },
        nb::arg("df").none(), nb::arg("caption").none() = "", nb::arg("headers").none() = nb::none(),
        nb::arg("level").none() = "FRAME",
        "Log the row count of `df` (with an optional caption) at INFO, then the table at `level`,\n"
        "whole or in chunks of `headers` rows that each repeat the column headers.");
    m.def("_printFrameAt", &printFrame, nb::arg("site").none(), nb::arg("df").none(),
          nb::arg("caption").none() = "", nb::arg("headers").none() = nb::none(),
          nb::arg("level").none() = "FRAME",
          "printFrame for C++ callers: `site` is the runtime's logger for the caller's call site.");
    m.def(
        "tableText",
        [](nb::handle columns, nb::handle index, nb::handle rows, nb::handle width) {
            const nb::object wide = vk::expect_integer(width, "tableText", "width", vk::allow_none);
            return table_text(columns, index, rows, wide.is_none() ? terminal_width() : as_count(wide));
        },
        nb::arg("columns"), nb::arg("index"), nb::arg("rows"), nb::arg("width").none() = nb::none(),
        "The text pandas shows for a frame of `rows` (each a sequence of cells, one a column) as\n"
        "objects under `columns` and the labels `index`, at `width` characters (default: the\n"
        "terminal's), laid out without pandas.");
    m.def(
        "printTable",
        [](nb::handle columns, nb::handle index, nb::handle rows, nb::handle caption, nb::handle level) {
            print_table(python_caller_logger(), columns, index, rows, caption, level);
        },
        nb::arg("columns"), nb::arg("index"), nb::arg("rows"), nb::arg("caption").none() = "",
        nb::arg("level").none() = "FRAME",
        "printFrame of a table of rows of cells (`tableText` at the terminal's width), without pandas.");
    m.def("_printTableAt", &print_table, nb::arg("site").none(), nb::arg("columns"), nb::arg("index"),
          nb::arg("rows"), nb::arg("caption").none() = "", nb::arg("level").none() = "FRAME",
          "printTable for C++ callers: `site` is the runtime's logger for the caller's call site.");
    vk::def_coroutine(m, "_printFrameInWorker", &print_frame_in_worker, nb::arg("site").none(),
                      nb::arg("df").none(), nb::arg("caption").none() = "",
                      nb::arg("headers").none() = nb::none(), nb::arg("level").none() = "FRAME",
                      "_printFrameAt rendering the table in a worker thread, for tables that can be large:\n"
                      "the event loop keeps its turns while pandas lays it out.");
}
