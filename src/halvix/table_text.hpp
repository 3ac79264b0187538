// The text pandas shows for a frame of objects, laid out without pandas: each cell as pandas
// shows an object (a float to six places with its zeros trimmed, anything else as its text),
// labels left, cells right, blocks of columns at the width. halvix's printTable lays out Python
// cells with it; a command that holds its cells natively makes their lines itself and prints
// some of them again (positions' spread groups are rows of its whole table) without making a
// Python value of each:
//
//   halvix::TextTable table;
//   table.index.add({});                                   // the labels' header: nothing
//   table.index.add(halvix::line_of("0"));
//   table.columns.emplace_back().add(halvix::line_of("price"));
//   table.columns.back().add(halvix::float_text(1.5));     // " 1.5"
//   const std::string text = halvix::table_text(table, 120);
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vk/vk.hpp>

namespace halvix {
namespace nb = nanobind;

// A cell's or label's text with its width in characters (code points, as Python counts them),
// counted once: a table of three thousand rows lays out 75,000 of them.
struct Line {
    std::string text;
    std::size_t chars = 0;
};

inline std::size_t characters(std::string_view text) {
    return static_cast<std::size_t>(
        std::ranges::count_if(text, [](unsigned char c) { return (c & 0xC0) != 0x80; }));
}

inline Line line_of(std::string text) {
    const std::size_t chars = characters(text);
    return {std::move(text), chars};
}

// A float as pandas shows one held as an object: six places, its sign's room kept, the zeros
// after the point trimmed to one.
inline Line float_text(double value) {
    if (std::isnan(value)) return {" NaN", 4};
    if (std::isinf(value)) return {value < 0 ? "-inf" : " inf", 4};
    char buffer[320];
    buffer[0] = ' ';
    const auto written =
        std::to_chars(buffer + 1, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
    const char* start = buffer[1] == '-' ? buffer + 1 : buffer;
    const char* end = written.ptr;
    while (end[-1] == '0') --end;
    if (end[-1] == '.') ++end;
    std::string text(start, end);
    const std::size_t chars = text.size();
    return {std::move(text), chars};
}

// Any other value's text (`chars` code points): a space, then the text with tabs and line ends
// escaped.
inline Line object_text(std::string_view text, std::size_t chars) {
    Line out{.text = " ", .chars = chars + 1};
    if (text.find_first_of("\t\r\n") == std::string_view::npos) {
        out.text += text;
        return out;
    }
    out.text.reserve(text.size() + 8);
    for (const char c : text) {
        if (c == '\t' || c == '\r' || c == '\n') {
            out.text += c == '\t' ? "\\t" : (c == '\r' ? "\\r" : "\\n");
            ++out.chars;
        } else {
            out.text += c;
        }
    }
    return out;
}

inline Line object_text(std::string_view text) {
    return object_text(text, characters(text));
}

// A Python value's cell (a str read in place, counted by its length).
inline Line cell_text(nb::handle value) {
    if (nb::isinstance<nb::float_>(value)) return float_text(nb::cast<double>(value));
    if (!nb::isinstance<nb::str>(value) && !nb::isinstance<nb::int_>(value) &&
        nb::isinstance(value, vk::cached<"numpy.floating">()))
        return float_text(nb::cast<double>(value));
    const nb::str text = nb::str(value);
    if (const std::optional<std::string_view> bytes = vk::utf8_of(text))
        return object_text(*bytes, nb::len(text));
    return object_text(vk::str(text));  // a lone surrogate, carried as vk::str carries it
}

// A column: its header, then its cells, and the widest of them.
struct Column {
    std::vector<Line> lines;
    std::size_t widest = 0;

    void add(Line line) {
        widest = std::max(widest, line.chars);
        lines.push_back(std::move(line));
    }
};

// The labels (a first line for the header row, then one a row) and the columns, their header
// first.
struct TextTable {
    Column index;
    std::vector<Column> columns;
};

namespace detail {

inline void append_padded(std::string& out, const Line& line, std::size_t width, bool right) {
    const std::size_t pad = line.chars >= width ? 0 : width - line.chars;
    if (right) out.append(pad, ' ');
    out += line.text;
    if (!right) out.append(pad, ' ');
}

// Columns side by side, each but the last padded one wider than its widest line; the index left,
// the cells right within their widths.
inline void adjoin(const std::vector<const Column*>& row, std::string& out) {
    const std::size_t lines = row.front()->lines.size();
    for (std::size_t k = 0; k < lines; ++k) {
        if (k > 0) out += '\n';
        for (std::size_t i = 0; i < row.size(); ++i) {
            const Column& column = *row[i];
            const std::size_t width = column.widest;
            const std::size_t room = width + (i + 1 < row.size() ? 1 : 0);
            if (i == 0) {
                append_padded(out, column.lines[k], room, false);
            } else {
                append_padded(out, column.lines[k], width, true);
                out.append(room - std::max(width, column.lines[k].chars), ' ');
            }
        }
    }
}

// Where the blocks of columns break at `width` characters: the index of each block's end.
inline std::vector<std::size_t> blocks_of(const std::vector<Column>& columns, long long width) {
    std::vector<std::size_t> ends;
    long long used = 0;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const auto widest = static_cast<long long>(columns[i].widest);
        used += widest + 1;
        const bool last = i + 1 == columns.size();
        if (i > 0 && used + (last ? 1 : 2) > width) {
            ends.push_back(i);
            used = widest + 1;
        }
    }
    ends.push_back(columns.size());
    return ends;
}

inline Column marks_column(std::size_t lines, const char* first, const char* rest) {
    Column marks;
    for (std::size_t k = 0; k < lines; ++k) marks.add(line_of(k == 0 ? first : rest));
    return marks;
}

}  // namespace detail

// The table's text at `width` characters, in blocks of its columns that each repeat the labels.
inline std::string table_text(const TextTable& table, long long width) {
    const Column& index = table.index;
    const std::vector<Column>& columns = table.columns;
    std::string out;
    if (columns.empty()) {
        detail::adjoin({&index}, out);
        return out;
    }
    std::size_t lineWidth = index.widest + 4;
    for (const Column& column : columns) lineWidth += column.widest + 1;
    out.reserve(lineWidth * index.lines.size() + 64);
    const std::vector<std::size_t> ends =
        detail::blocks_of(columns, width - static_cast<long long>(index.widest) - 1);
    const Column more = detail::marks_column(index.lines.size(), " \\", "  ");
    const Column last = detail::marks_column(index.lines.size(), " ", " ");
    std::size_t start = 0;
    for (std::size_t b = 0; b < ends.size(); ++b) {
        std::vector<const Column*> row{&index};
        for (std::size_t i = start; i < ends[b]; ++i) row.push_back(&columns[i]);
        if (ends.size() > 1) row.push_back(b + 1 < ends.size() ? &more : &last);
        if (b > 0) out += "\n\n";
        detail::adjoin(row, out);
        start = ends[b];
    }
    return out;
}

}  // namespace halvix
