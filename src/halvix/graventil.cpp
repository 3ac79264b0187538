// Graventil: values under composite keys, spread over SQLite shard databases by the
// Adler-32 checksum of one key element, stored as zlib-compressed JSON, with exact reads
// and range scans over the first two key columns and statements run on every shard at
// once on native threads.
//
// `doall` starts one native thread per shard (at most 32) for that call, releases the
// interpreter lock while they run, collects answers in finishing order and raises the first
// failure after all have ended. `rangeGT` streams from the shard cursor and simply ends once
// another statement has run on that cursor.
//
// A point read or write releases the interpreter lock once (the row is inflated, or the
// value deflated, while it is released). zlib streams are made once per thread and reset per
// value, which writes the bytes zlib.compress(json, 1) makes. A statement text the store
// holds is found again by its object, so a changed text is simply prepared anew.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sqlite.hpp"

namespace nb = nanobind;
using namespace nanobind::literals;
using namespace vk::literals;

namespace {

constexpr std::size_t kMaxWorkers = 32;

struct ShardDatabases;  // tags this module's Python database types
using ShardConnection = sqlite::PyConnection<ShardDatabases>;
using ShardCursor = sqlite::PyCursor<ShardDatabases>;

// Functions of outside modules, looked up once: they are called for every value.
nb::handle json_dumps() {
    static nb::handle fn = nb::object(vk::import("orjson").attr("dumps")).release();
    return fn;
}
nb::handle json_loads() {
    static nb::handle fn = nb::object(vk::import("orjson").attr("loads")).release();
    return fn;
}

[[noreturn]] void raise_zlib(int rc, const char* what, const char* detail) {
    vk::raise(vk::type("zlib", "error"), "Error {} while {}: {}", rc, what, detail ? detail : "unknown");
}

// zlib's state (some 256 KiB for deflate) is set up once per thread and reset per value,
// not made and freed for every value; a reset stream writes the same bytes as a new one.
class Deflater {
  public:
    Deflater() { ready_ = deflateInit(&zs_, 1) == Z_OK; }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    ~Deflater() {
        if (ready_) deflateEnd(&zs_);
    }

    // `data` as zlib.compress(data, 1) makes it, into `out`; a zlib result code.
    int compress(const Bytef* data, std::size_t size, std::string& out) {
        if (!ready_) return Z_MEM_ERROR;
        int rc = deflateReset(&zs_);
        if (rc != Z_OK) return rc;
        out.resize(deflateBound(&zs_, static_cast<uLong>(size)));
        zs_.next_in = const_cast<Bytef*>(data);
        zs_.avail_in = static_cast<uInt>(size);
        zs_.next_out = reinterpret_cast<Bytef*>(out.data());
        zs_.avail_out = static_cast<uInt>(out.size());
        rc = deflate(&zs_, Z_FINISH);
        out.resize(zs_.total_out);
        return rc == Z_STREAM_END ? Z_OK : (rc == Z_OK ? Z_BUF_ERROR : rc);
    }

  private:
    z_stream zs_{};
    bool ready_ = false;
};

// What inflating one value came to: Z_STREAM_END, or a zlib error code and its text.
struct Inflated {
    int rc = Z_STREAM_END;
    std::string detail;
};

class Inflater {
  public:
    Inflater() { init_rc_ = inflateInit(&zs_); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    ~Inflater() {
        if (init_rc_ == Z_OK) inflateEnd(&zs_);
    }

    // Inflates a zlib stream into `out`; needs no interpreter lock.
    Inflated inflate_into(const void* data, std::size_t size, std::string& out) {
        out.clear();
        if (init_rc_ != Z_OK) return {init_rc_, zs_.msg ? zs_.msg : "unknown"};
        inflateReset(&zs_);
        zs_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
        zs_.avail_in = static_cast<uInt>(size);
        int rc = Z_OK;
        char chunk[16384];
        do {
            zs_.next_out = reinterpret_cast<Bytef*>(chunk);
            zs_.avail_out = sizeof chunk;
            rc = inflate(&zs_, Z_NO_FLUSH);
            out.append(chunk, sizeof chunk - zs_.avail_out);
        } while (rc == Z_OK && (zs_.avail_in > 0 || zs_.avail_out == 0));
        if (rc == Z_STREAM_END) return {};
        return {rc == Z_OK ? Z_BUF_ERROR : rc, zs_.msg ? zs_.msg : "incomplete or truncated stream"};
    }

    bool failed_to_start() const { return init_rc_ != Z_OK; }

  private:
    z_stream zs_{};
    int init_rc_ = Z_OK;
};

Deflater& deflater() {
    thread_local Deflater one;
    return one;
}
Inflater& inflater() {
    thread_local Inflater one;
    return one;
}
// Buffers reused per thread: a value's deflated and inflated bytes.
std::string& deflated_buffer() {
    thread_local std::string buffer;
    return buffer;
}
std::string& inflated_buffer() {
    thread_local std::string buffer;
    return buffer;
}

[[noreturn]] void raise_inflate(const Inflated& result) {
    if (result.rc == Z_MEM_ERROR || inflater().failed_to_start())
        raise_zlib(result.rc, "preparing to decompress data", result.detail.c_str());
    raise_zlib(result.rc, "decompressing data", result.detail.c_str());
}

// The JSON text of `value`, as orjson makes it; `data`/`size` point into it.
nb::object json_of(nb::handle value, const Bytef*& data, std::size_t& size) {
    const nb::bytes json = nb::borrow<nb::bytes>(json_dumps()(value));  // orjson makes bytes only
    data = reinterpret_cast<const Bytef*>(json.c_str());
    size = json.size();
    return json;
}

// Decodes inflated JSON text.
nb::object decode_text(const std::string& text) {
    return json_loads()(nb::bytes(text.data(), text.size()));
}

[[noreturn]] void refuse_stored(const char* type_name) {
    vk::raise(PyExc_TypeError, "a bytes-like object is required, not '{}'", type_name);
}

// Inflates a zlib stream and decodes its JSON text.
nb::object decode_value(nb::handle stored) {
    std::string& out = inflated_buffer();
    Inflated result;
    {
        const vk::BytesView view(stored, vk::BytesView::quiet);
        if (nb::isinstance<nb::str>(stored) || !view) refuse_stored(nb::type_name(stored.type()).c_str());
        result = inflater().inflate_into(view.data(), view.size(), out);
    }
    if (result.rc != Z_STREAM_END) raise_inflate(result);
    return decode_text(out);
}

sqlite::Cursor& cursor_of(nb::handle cursor) {
    if (!nb::isinstance<ShardCursor>(cursor)) {
        vk::raise(PyExc_TypeError, "a shard cursor is required, not '{}'", nb::type_name(cursor.type()));
    }
    return *nb::inst_ptr<ShardCursor>(cursor)->cursor;
}

// ---- statement texts ----------------------------------------------------------------------

std::string column_list(long keylen) {
    std::string out;
    for (long n = 0; n < keylen; ++n) out += (n ? ", key_" : "key_") + std::to_string(n);
    return out;
}

std::string joined(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
    return out;
}

std::string select_where(const std::vector<std::string>& conditions) {
    return "SELECT * FROM db WHERE " + joined(conditions, " AND ");
}

// ---- construction ---------------------------------------------------------------------------

void post_init(nb::handle self) {
    const long shards = nb::cast<long>(self.attr("shards"));
    const long keylen = nb::cast<long>(self.attr("keylen"));
    const std::string columns = column_list(keylen);
    const std::string table =
        "CREATE TABLE IF NOT EXISTS db (" + columns + ", data, PRIMARY KEY(" + columns + "))";

    nb::object root = vk::import("pathlib").attr("Path")(self.attr("path"));
    nb::dict db;
    for (long i = 0; i < shards; ++i) {
        nb::object dir = root / nb::str("graventil") / nb::str(std::to_string(i).c_str());
        dir.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
        const auto file = nb::cast<std::string>(nb::str(dir / nb::str("graventil.db")));
        db[nb::int_(i)] = ShardConnection{std::make_shared<sqlite::Connection>(file)};
    }
    self.attr("db") = db;

    nb::dict cursors;
    for (auto [shard, conn] : db) {
        auto& connection = nb::cast<ShardConnection&>(conn);
        cursors[shard] = ShardCursor{std::make_shared<sqlite::Cursor>(connection.conn)};
    }
    self.attr("c") = cursors;

    for (auto [shard, cursor] : cursors) {
        cursor_of(cursor).execute("PRAGMA journal_mode = WAL", nb::handle());
        cursor_of(cursor).execute(table, nb::handle());
    }

    std::vector<std::string> marks(static_cast<std::size_t>(std::max(keylen, 0L)), "?");
    self.attr("insertstmt") =
        nb::str(("INSERT OR REPLACE INTO db VALUES (" + joined(marks, ", ") + ", ?)").c_str());

    nb::object exact = self.attr("readstmt_EXACT");
    nb::object lt = self.attr("readstmt_LT");
    nb::object gt = self.attr("readstmt_GT");
    nb::object gtlt = self.attr("readstmt_GTLT");
    std::vector<std::string> conditions;
    for (long i = 0; i < keylen; ++i) {
        conditions.push_back("key_" + std::to_string(i) + " = ?");
        exact[nb::int_(i)] = nb::str(select_where(conditions).c_str());
        if (i == 0) continue;
        auto bounded = [&](const char* condition) {
            std::vector<std::string> copy = conditions;
            copy[1] = condition;
            return nb::str(select_where(copy).c_str());
        };
        lt[nb::int_(i)] = bounded("key_1 <= ?");
        gt[nb::int_(i)] = bounded("key_1 >= ?");
        gtlt[nb::int_(i)] = bounded("key_1 >= ? AND key_1 <= ?");
    }
}

// ---- point access ---------------------------------------------------------------------------

// key[index], a tuple's item read directly (as tuple indexing finds it, from the end when negative).
nb::object key_element(nb::handle key, nb::handle index) {
    if (vk::is_exact<nb::tuple>(key) && vk::is_exact<nb::int_>(index)) {
        const nb::tuple items = nb::borrow<nb::tuple>(key);
        const auto size = static_cast<long long>(items.size());
        const std::optional<long long> at = vk::long_long_or_nothing(index);
        if (at && *at >= -size && *at < size)
            return nb::borrow(items[static_cast<std::size_t>(*at < 0 ? *at + size : *at)]);
    }
    return key[index];
}

nb::object cursor_for_key(nb::handle self, nb::handle key) {
    const nb::object element = key_element(key, self.attr("shardidx"_id));
    uLong checksum = 0;
    if (vk::is_exact<nb::bytes>(element)) {  // the usual key element, read without a buffer view
        const nb::bytes bytes = nb::borrow<nb::bytes>(element);
        checksum =
            adler32(1L, reinterpret_cast<const Bytef*>(bytes.c_str()), static_cast<uInt>(bytes.size()));
    } else {
        const vk::BytesView view(element, vk::BytesView::quiet);
        if (nb::isinstance<nb::str>(element) || !view) {
            vk::raise(PyExc_TypeError, "a bytes-like object is required, not '{}'",
                      nb::type_name(element.type()));
        }
        checksum = adler32(1L, static_cast<const Bytef*>(view.data()), static_cast<uInt>(view.size()));
    }
    const nb::object shards = self.attr("shards"_id);
    nb::object shard;
    if (vk::is_exact<nb::int_>(shards)) {  // a positive count: the remainder in C, as Python's %
        const std::optional<long long> count = vk::long_long_or_nothing(shards);
        if (count && *count > 0) shard = nb::int_(checksum % static_cast<unsigned long long>(*count));
    }
    if (!shard.is_valid()) shard = nb::int_(checksum) % shards;
    return self.attr("c"_id)[shard];
}

long keylen_of(nb::handle self) {
    nb::object value = self.attr("keylen"_id);
    return nb::cast<long>(value);
}

// The statement text `family[entry]` as the store holds it (a str, read at each use).
nb::object statement(nb::handle self, nb::handle family, long entry) {
    nb::object text = self.attr(family)[nb::int_(entry)];
    if (!nb::isinstance<nb::str>(text)) nb::cast<std::string>(text);  // refused as any text would be
    return text;
}

// The last column of a point read, taken while the interpreter lock is released.
struct StoredValue {
    int type = SQLITE_NULL;
    Inflated inflated;
};

const char* sqlite_type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "int";
        case SQLITE_FLOAT:
            return "float";
        case SQLITE_TEXT:
            return "str";
        default:
            return "NoneType";
    }
}

nb::object get_item(nb::handle self, nb::handle key) {
    nb::object cursor = cursor_for_key(self, key);
    sqlite::Cursor& shard = cursor_of(cursor);
    const nb::object sql = statement(self, "readstmt_EXACT"_id, keylen_of(self) - 1);
    StoredValue stored;
    std::string& text = inflated_buffer();
    const bool found = shard.execute_first_row(sql, key, [&](sqlite3_stmt* stmt) {
        const int last = sqlite3_column_count(stmt) - 1;
        stored.type = sqlite3_column_type(stmt, last);
        if (stored.type != SQLITE_BLOB) return;
        const void* blob = sqlite3_column_blob(stmt, last);
        const int size = sqlite3_column_bytes(stmt, last);
        stored.inflated = inflater().inflate_into(blob, static_cast<std::size_t>(size), text);
    });
    if (!found) vk::raise_object(nb::handle(PyExc_KeyError)(key));
    if (stored.type != SQLITE_BLOB) refuse_stored(sqlite_type_name(stored.type));
    if (stored.inflated.rc != Z_STREAM_END) raise_inflate(stored.inflated);
    return decode_text(text);
}

// SQL never finds NULL by equality, and SQLite stores a float NaN as NULL: a row under such a
// key could never be read, and each rewrite would add another.
void refuse_unmatchable_key(nb::handle key) {
    const std::size_t n = nb::len(key);
    for (std::size_t i = 0; i < n; ++i) {
        const nb::object element = key[i];
        const bool nan = nb::isinstance<nb::float_>(element) && std::isnan(vk::float_value(element));
        if (element.is_none() || nan) {
            vk::raise(PyExc_ValueError, "Graventil key {} has {} at position {}: no read could find it",
                      nb::repr(key), nb::repr(element), i);
        }
    }
}

void set_item(nb::handle self, nb::handle key, nb::handle value) {
    nb::object cursor = cursor_for_key(self, key);
    refuse_unmatchable_key(key);
    const Bytef* data = nullptr;
    std::size_t size = 0;
    const nb::object json = json_of(value, data, size);
    const nb::list params(key);
    const nb::object sql = self.attr("insertstmt"_id);
    if (!nb::isinstance<nb::str>(sql)) nb::cast<std::string>(sql);
    int deflated = Z_OK;
    cursor_of(cursor).execute_with_last(sql, params, [&](sqlite3_stmt* stmt, int index) {
        std::string& out = deflated_buffer();
        deflated = deflater().compress(data, size, out);
        if (deflated != Z_OK) return SQLITE_ABORT;
        return sqlite3_bind_blob64(stmt, index, out.data(), out.size(), SQLITE_TRANSIENT);
    });
    if (deflated != Z_OK) raise_zlib(deflated, "compressing data", zError(deflated));
}

// ---- range scans ----------------------------------------------------------------------------

// (key columns..., decoded value) of one row.
nb::object scan_item(nb::handle row, long keylen) {
    const nb::tuple columns = nb::borrow<nb::tuple>(row);
    const std::size_t n = columns.size();
    const std::size_t keys = static_cast<std::size_t>(std::clamp<long>(keylen, 0, static_cast<long>(n)));
    vk::TupleBuilder item(keys + 1);
    for (std::size_t i = 0; i < keys; ++i) item.set(i, nb::borrow(columns[i]));
    item.set(keys, decode_value(columns[n - 1]));
    return std::move(item).take();
}

// Streams the rows of a scan from the shard's cursor while no other statement has replaced it.
struct StreamedScan {
    nb::object store;
    nb::object cursor;
    std::uint64_t generation;

    nb::object next() {
        nb::object row = cursor_of(cursor).fetchone_of(generation);
        if (row.is_none()) throw nb::stop_iteration();
        return scan_item(row, keylen_of(store));
    }
};

// Walks rows fetched in full, decoding each value as it is reached.
struct FetchedScan {
    nb::object store;
    nb::list rows;
    std::size_t position = 0;

    nb::object next() {
        if (position >= nb::len(rows)) throw nb::stop_iteration();
        return scan_item(rows[position++], keylen_of(store));
    }
};

std::pair<nb::object, nb::object> scan_bounds(nb::handle partial_key) {
    nb::object first = partial_key[0];
    nb::object second = partial_key[1];
    return {first, second};
}

StreamedScan range_gt(nb::handle self, nb::handle partial_key) {
    nb::object cursor = cursor_for_key(self, partial_key);
    auto [first, lower] = scan_bounds(partial_key);
    sqlite::Cursor& shard = cursor_of(cursor);
    shard.execute(statement(self, "readstmt_GT"_id, 1), nb::make_tuple(first, lower));
    return StreamedScan{nb::borrow(self), cursor, shard.generation()};
}

nb::object range_gtlt(nb::handle self, nb::handle partial_key, nb::handle max_lt) {
    nb::object cursor = cursor_for_key(self, partial_key);
    auto [first, lower] = scan_bounds(partial_key);
    sqlite::Cursor& shard = cursor_of(cursor);
    shard.execute(statement(self, "readstmt_GTLT"_id, 1), nb::make_tuple(first, lower, max_lt));
    nb::list rows = shard.fetchall();
    if (nb::len(rows) == 0) return nb::none();
    return nb::cast(FetchedScan{nb::borrow(self), rows});
}

// ---- all shards -------------------------------------------------------------------------------

nb::list doall(nb::handle self, nb::handle stmt) {
    vk::expect(stmt, vk::builtin("str"), "doall", "stmt");
    const auto sql = nb::cast<std::string>(stmt);
    std::vector<std::shared_ptr<sqlite::Cursor>> cursors;
    for (nb::handle cursor : self.attr("c").attr("values")()) {
        cursor_of(cursor);  // refuse anything else before a shard is touched
        cursors.push_back(nb::inst_ptr<ShardCursor>(cursor)->cursor);
    }

    using Answer = std::pair<std::optional<sqlite::Row>, sqlite::Failure>;
    std::vector<Answer> finished;  // in finishing order
    finished.reserve(cursors.size());
    {
        nb::gil_scoped_release unlocked;
        std::mutex finished_mutex;
        std::atomic<std::size_t> next{0};
        // goodbye: one shard's first row, run by whichever worker takes the shard.
        auto goodbye = [&] {
            for (std::size_t i = next++; i < cursors.size(); i = next++) {
                Answer answer = cursors[i]->first_row_nogil(sql);
                const std::lock_guard<std::mutex> lock(finished_mutex);
                finished.push_back(std::move(answer));
            }
        };
        std::vector<std::jthread> pool;
        const std::size_t workers = std::min(kMaxWorkers, cursors.size());
        for (std::size_t w = 0; w < workers; ++w) pool.emplace_back(goodbye);
    }

    for (const auto& [row, failure] : finished) {
        if (failure) sqlite::raise(failure);
    }
    nb::list answers;
    for (const auto& [row, failure] : finished)
        answers.append(row ? nb::object(sqlite::row_to_python(*row)) : nb::none());
    return answers;
}

nb::int_ length(nb::handle self) {
    nb::object total = nb::int_(0);
    for (nb::handle answer : doall(self, nb::str("SELECT COUNT(*) FROM db"))) total = total + answer[0];
    return nb::borrow<nb::int_>(total);
}

void clear(nb::handle self) {
    doall(self, nb::str("DELETE FROM db"));
}

}  // namespace

VK_MODULE(graventil, m) {
    m.doc() = "Shard SQLite DBs by key but allow range searches";
    sqlite::bind_types<ShardDatabases>(m);

    nb::class_<StreamedScan>(m, "StreamedScan",
                             "Rows of a range scan, read from the shard as they are asked for.")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &StreamedScan::next);
    nb::class_<FetchedScan>(m, "FetchedScan",
                            "Rows of a range scan fetched in full, decoded as they are reached.")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &FetchedScan::next);

    nb::handle dict = vk::builtin("dict");
    vk::Record(m, "Graventil")
        .doc("Shard SQLite DBs by key but allow range searches.")
        .field("shards", nb::int_(16))
        .field_factory("path", vk::import("pathlib").attr("Path"))
        .field("keylen", nb::int_(3))
        .field("shardidx", nb::int_(0))
        .field_factory("readstmt_EXACT", dict)
        .field_factory("readstmt_LT", dict)
        .field_factory("readstmt_GT", dict)
        .field_factory("readstmt_GT_2", dict)
        .field_factory("readstmt_GTLT", dict)
        .post_init(&post_init)
        .method("cursorForKey", &cursor_for_key, nb::arg("key"), "The cursor of the shard that holds `key`.")
        .method("__getitem__", &get_item, nb::arg("key"))
        .method("__setitem__", &set_item, nb::arg("key"), nb::arg("value").none())
        .method("rangeGT", &range_gt, nb::arg("partialKey"),
                "Rows whose key_0 equals partialKey[0] and key_1 >= partialKey[1], streamed.")
        .method("rangeGTLT", &range_gtlt, nb::arg("partialKey"), nb::arg("maxLT").none(),
                "Rows whose key_0 equals partialKey[0] and partialKey[1] <= key_1 <= maxLT, or None.")
        .method("doall", &doall, nb::arg("stmt").none(),
                "Run `stmt` on every shard at once; the first row of each, in finishing order.")
        .method("__len__", &length)
        .method("clear", &clear, "Delete every row of every shard.")
        .build();
}
