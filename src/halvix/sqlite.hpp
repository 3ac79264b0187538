// The SQLite layer shared by the halvix stores: an RAII connection with a statement cache,
// a cursor that runs one statement at a time (as Python's sqlite3 cursors do), errors
// raised as the sqlite3 module's own exception types, and Python-facing `Connection` and
// `Cursor` classes so callers can reach the store's database as they would in Python.
//
// Locking: every use of a connection holds its mutex. The mutex is only ever waited for
// with the interpreter lock released, so a thread that holds the mutex and wants the
// interpreter lock back can never deadlock against one that holds the interpreter lock.
//
// Internal linkage on purpose: each module that includes this header has its own copy.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include <vk/vk.hpp>

namespace {
namespace sqlite {
namespace nb = nanobind;

// Python's sqlite3 waits this long for a lock held by another connection; the C library's
// default is not to wait at all.
constexpr int kBusyTimeoutMs = 5000;

// An SQLite failure captured where the interpreter lock may not be held.
struct Failure {
    int code = SQLITE_OK;
    std::string message;
    explicit operator bool() const { return code != SQLITE_OK; }
};

// A failure code of our own: misuse that Python's sqlite3 reports as ProgrammingError.
constexpr int kProgrammingError = -1;

// The exception type Python's sqlite3 raises for a result code.
inline nb::handle error_type(int code) {
    switch (code & 0xff) {
        case SQLITE_NOMEM:
            return PyExc_MemoryError;
        case SQLITE_INTERNAL:
        case SQLITE_NOTFOUND:
            return vk::type("sqlite3", "InternalError");
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return vk::type("sqlite3", "DatabaseError");
        case SQLITE_TOOBIG:
            return vk::type("sqlite3", "DataError");
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH:
            return vk::type("sqlite3", "IntegrityError");
        case SQLITE_MISUSE:
        case SQLITE_RANGE:
            return vk::type("sqlite3", "InterfaceError");
        case SQLITE_ERROR:
        case SQLITE_PERM:
        case SQLITE_ABORT:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_READONLY:
        case SQLITE_INTERRUPT:
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN:
        case SQLITE_PROTOCOL:
        case SQLITE_EMPTY:
        case SQLITE_SCHEMA:
            return vk::type("sqlite3", "OperationalError");
        default:
            return vk::type("sqlite3", "DatabaseError");
    }
}

[[noreturn]] inline void raise_programming(std::string_view message);

// Raises the failure as Python's sqlite3 would (needs the interpreter lock).
[[noreturn]] inline void raise(const Failure& failure) {
    if (failure.code < 0) raise_programming(failure.message);
    nb::object error = vk::make_exception(error_type(failure.code), failure.message);
    error.attr("sqlite_errorcode") = nb::int_(failure.code);
    error.attr("sqlite_errorname") = nb::str(sqlite3_errstr(failure.code));
    vk::raise_object(error);
}

[[noreturn]] inline void raise_programming(std::string_view message) {
    vk::raise(vk::type("sqlite3", "ProgrammingError"), "{}", message);
}

// A value read from or bound to SQLite without the interpreter lock.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, std::vector<std::uint8_t>>;
using Row = std::vector<Value>;

inline nb::object to_python(const Value& value) {
    switch (value.index()) {
        case 1:
            return nb::int_(std::get<1>(value));
        case 2:
            return nb::float_(std::get<2>(value));
        case 3: {
            return vk::decode_utf8(std::get<3>(value));
        }
        case 4: {
            const auto& blob = std::get<4>(value);
            return nb::bytes(reinterpret_cast<const char*>(blob.data()), blob.size());
        }
        default:
            return nb::none();
    }
}

inline nb::tuple row_to_python(const Row& row) {
    vk::TupleBuilder tuple(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) tuple.set(i, to_python(row[i]));
    return std::move(tuple).take();
}

// Column `i` of the current row as a Python object (needs the interpreter lock).
inline nb::object column_to_python(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
            return nb::int_(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
        case SQLITE_FLOAT:
            return nb::float_(sqlite3_column_double(stmt, i));
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            return vk::decode_utf8({text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))});
        }
        case SQLITE_BLOB: {
            const void* blob = sqlite3_column_blob(stmt, i);
            const int n = sqlite3_column_bytes(stmt, i);
            return nb::bytes(static_cast<const char*>(blob), static_cast<std::size_t>(n));
        }
        default:
            return nb::none();
    }
}

inline Value column_value(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
            return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
        case SQLITE_FLOAT:
            return sqlite3_column_double(stmt, i);
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
        }
        case SQLITE_BLOB: {
            const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
            return std::vector<std::uint8_t>(blob, blob + sqlite3_column_bytes(stmt, i));
        }
        default:
            return std::monostate{};
    }
}

inline nb::tuple current_row(sqlite3_stmt* stmt) {
    const int n = sqlite3_column_count(stmt);
    vk::TupleBuilder tuple(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) tuple.set(static_cast<std::size_t>(i), column_to_python(stmt, i));
    return std::move(tuple).take();
}

// How a text or bytes parameter reaches SQLite: copied, as Python's sqlite3 binds it, or read in
// place for a caller that holds the object while the statement may read it (a str or bytes never
// changes; a buffer of another type may, and is always copied).
enum class Bound { copied, in_place };

// Binds one Python value as Python's sqlite3 does (needs the interpreter lock).
inline int bind_python(sqlite3_stmt* stmt, int index, nb::handle value, Bound bound = Bound::copied) {
    const auto kept = bound == Bound::in_place ? SQLITE_STATIC : SQLITE_TRANSIENT;
    if (value.is_none()) return sqlite3_bind_null(stmt, index);
    if (nb::isinstance<nb::int_>(value)) {
        const std::optional<long long> v = vk::long_long_or_nothing(value);
        if (!v) vk::raise(PyExc_OverflowError, "Python int too large to convert to SQLite INTEGER");
        return sqlite3_bind_int64(stmt, index, *v);
    }
    if (nb::isinstance<nb::float_>(value)) return sqlite3_bind_double(stmt, index, vk::float_value(value));
    if (nb::isinstance<nb::str>(value)) {
        const std::string_view text = vk::utf8(value);
        return sqlite3_bind_text64(stmt, index, text.data(), text.size(), kept, SQLITE_UTF8);
    }
    if (bound == Bound::in_place && vk::is_exact<nb::bytes>(value)) {
        const nb::bytes bytes = nb::borrow<nb::bytes>(value);
        return sqlite3_bind_blob64(stmt, index, bytes.c_str(), bytes.size(), SQLITE_STATIC);
    }
    if (vk::BytesView::exported_by(value)) {
        const vk::BytesView view(value);
        return sqlite3_bind_blob64(stmt, index, view.data(), view.size(), SQLITE_TRANSIENT);
    }
    raise_programming(vk::format("Error binding parameter {}: type '{}' is not supported", index,
                                 nb::type_name(value.type())));
}

// Finds std::string keys by std::string_view without making a string.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
    }
};

// One open database. Prepared statements are cached by text, as Python's sqlite3 does.
class Connection {
  public:
    // Opens (creating) `path` in autocommit mode, usable from any thread. Needs the
    // interpreter lock only to raise.
    explicit Connection(const std::string& path) {
        sqlite3* handle = nullptr;
        const int rc =
            sqlite3_open_v2(path.c_str(), &handle,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
        db_.reset(handle);
        if (rc != SQLITE_OK) {
            Failure failure{rc, handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc)};
            raise(failure);
        }
        sqlite3_busy_timeout(handle, kBusyTimeoutMs);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        for (auto& [text, stmt] : cache_) sqlite3_finalize(stmt);
    }

    sqlite3* handle() const { return db_.get(); }
    std::mutex& mutex() { return mutex_; }

    // The statement for `sql` (mutex held): the cached one, or, while another
    // cursor still reads the cached one, a fresh one that the caller owns (`owned`). A cached
    // statement keeps what its last use bound: every caller binds all its marks, or refuses a
    // statement that has any.
    sqlite3_stmt* prepare(std::string_view sql, Failure& failure, bool& owned) {
        owned = false;
        auto found = cache_.find(sql);
        if (found != cache_.end() && !sqlite3_stmt_busy(found->second)) {
            sqlite3_reset(found->second);
            return found->second;
        }
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
        if (rc != SQLITE_OK) {
            failure = {rc, sqlite3_errmsg(db_.get())};
            return nullptr;
        }
        if (stmt == nullptr) return nullptr;  // only a comment or white space
        if (tail != nullptr &&
            std::string_view(tail).find_first_not_of(" \t\r\n;") != std::string_view::npos) {
            sqlite3_finalize(stmt);
            failure = {kProgrammingError, "You can only execute one statement at a time."};
            return nullptr;
        }
        if (found != cache_.end()) {
            owned = true;
        } else {
            cache_.emplace(std::string(sql), stmt);
        }
        return stmt;
    }

    // The same for a statement text held as a Python str: a text seen before at the same
    // address is found without hashing it (the address is only a hint; the text decides).
    sqlite3_stmt* prepare(nb::handle sql, Failure& failure, bool& owned) {
        const std::string_view wanted = vk::utf8(sql);
        for (Recent& recent : recent_) {
            if (recent.object == sql.ptr() && recent.stmt != nullptr && recent.text == wanted &&
                !sqlite3_stmt_busy(recent.stmt)) {
                owned = false;
                sqlite3_reset(recent.stmt);
                return recent.stmt;
            }
        }
        sqlite3_stmt* stmt = prepare(wanted, failure, owned);
        if (stmt != nullptr && !owned) {
            Recent& slot = recent_[next_recent_++ % recent_.size()];
            slot = Recent{sql.ptr(), cache_.find(wanted)->first, stmt};
        }
        return stmt;
    }

    Failure failure(int rc) const { return {rc, sqlite3_errmsg(db_.get())}; }

    // Ends a use of a statement that `prepare` gave.
    static void release(sqlite3_stmt* stmt, bool owned) {
        if (owned) {
            sqlite3_finalize(stmt);
        } else {
            sqlite3_reset(stmt);
        }
    }

  private:
    struct Close {
        void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
    };
    // A statement text object seen lately, its text (owned by `cache_`) and its statement.
    struct Recent {
        const PyObject* object = nullptr;
        std::string_view text;
        sqlite3_stmt* stmt = nullptr;
    };

    std::unique_ptr<sqlite3, Close> db_;
    std::mutex mutex_;
    std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> cache_;
    std::array<Recent, 4> recent_{};
    std::size_t next_recent_ = 0;
};

// Holds a connection's mutex; waits for it only with the interpreter lock released.
class Hold {
  public:
    explicit Hold(Connection& conn) : lock_(conn.mutex(), std::try_to_lock) {
        if (!lock_.owns_lock()) {
            nb::gil_scoped_release unlocked;
            lock_.lock();
        }
    }
    // For threads that never hold the interpreter lock.
    struct NoGil {};
    Hold(Connection& conn, NoGil) : lock_(conn.mutex()) {}

  private:
    std::unique_lock<std::mutex> lock_;
};

// Steps with the interpreter lock released; SQLITE_ROW, SQLITE_DONE or an error code.
inline int step_unlocked(sqlite3_stmt* stmt) {
    nb::gil_scoped_release unlocked;
    return sqlite3_step(stmt);
}

// Runs one statement without parameters or rows (mutex held, no interpreter lock needed).
inline Failure exec_plain(Connection& conn, std::string_view sql) {
    Failure failure;
    bool owned = false;
    sqlite3_stmt* stmt = conn.prepare(sql, failure, owned);
    if (failure || stmt == nullptr) return failure;
    sqlite3_clear_bindings(stmt);  // its marks read NULL, not what an earlier use bound
    int rc = sqlite3_step(stmt);
    while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) failure = conn.failure(rc);
    Connection::release(stmt, owned);
    return failure;
}

inline std::string binding_count_text(long long wanted, long long supplied) {
    return "Incorrect number of bindings supplied. The current statement uses " + std::to_string(wanted) +
           ", and there are " + std::to_string(supplied) + " supplied.";
}

// Checks the number of parameters against the statement's "?" marks, as Python does.
inline void check_binding_count(sqlite3_stmt* stmt, Py_ssize_t supplied) {
    const int wanted = sqlite3_bind_parameter_count(stmt);
    if (wanted != supplied) raise_programming(binding_count_text(wanted, supplied));
}

// Binds a sequence of parameters by position, as Python's sqlite3 does, checking their number
// against the statement's "?" marks less `unbound` marks left for the caller to bind after them.
// The number of parameters bound (interpreter lock and mutex held). Only a tuple's items are
// read in place: a list's may be replaced while the statement runs.
inline int bind_positional(Connection& conn, sqlite3_stmt* stmt, nb::handle params, int unbound,
                           Bound bound = Bound::copied) {
    const std::optional<vk::FastItems> items = vk::FastItems::of(params);
    if (!items) raise_programming("parameters are of unsupported type");
    const std::size_t n = items->size();
    check_binding_count(stmt, static_cast<Py_ssize_t>(n) + unbound);
    const Bound each = vk::is_exact<nb::tuple>(params) ? bound : Bound::copied;
    for (std::size_t i = 0; i < n; ++i) {
        const int rc = bind_python(stmt, static_cast<int>(i + 1), (*items)[i], each);
        if (rc != SQLITE_OK) raise(conn.failure(rc));
    }
    return static_cast<int>(n);
}

// Binds parameters as Python's sqlite3 does: a mapping by name (":name"), anything else as a
// sequence by position (interpreter lock and mutex held).
inline void bind_sequence(Connection& conn, sqlite3_stmt* stmt, nb::handle params,
                          Bound bound = Bound::copied) {
    if (nb::isinstance<nb::dict>(params)) {
        const int wanted = sqlite3_bind_parameter_count(stmt);
        for (int i = 1; i <= wanted; ++i) {
            const char* name = sqlite3_bind_parameter_name(stmt, i);
            if (name == nullptr)
                raise_programming(
                    vk::format("Binding {} has no name, but you supplied a dictionary "
                               "(which has only names).",
                               i));
            const std::optional<nb::object> value = vk::dict_find(params, nb::str(name + 1));
            if (!value)
                raise_programming(
                    vk::format("You did not supply a value for binding parameter :{}.", name + 1));
            const int rc = bind_python(stmt, i, *value);
            if (rc != SQLITE_OK) raise(conn.failure(rc));
        }
        return;
    }
    bind_positional(conn, stmt, params, 0, bound);
}

// A cursor: runs one statement at a time on its connection and delivers its rows. Running
// a new statement abandons the rows the previous one had not delivered.
class Cursor {
  public:
    explicit Cursor(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

    Connection& connection() const { return *conn_; }
    const std::shared_ptr<Connection>& shared_connection() const { return conn_; }
    // Changes at every statement; a streamed scan compares it to know it still owns the rows.
    std::uint64_t generation() const { return generation_; }

    // Prepares, binds (interpreter lock held) and steps to the first row.
    void execute(std::string_view sql, nb::handle params) {
        Hold hold(*conn_);
        start(sql, [&](sqlite3_stmt* stmt) {
            if (params.is_valid() && !params.is_none()) {
                bind_sequence(*conn_, stmt, params);
            } else {
                check_binding_count(stmt, 0);
            }
        });
    }

    // The same for a statement text held as a Python str.
    void execute(nb::handle sql, nb::handle params) {
        Hold hold(*conn_);
        start([&](Failure& failure, bool& owned) { return conn_->prepare(sql, failure, owned); },
              [&](sqlite3_stmt* stmt) {
                  if (params.is_valid() && !params.is_none()) {
                      bind_sequence(*conn_, stmt, params);
                  } else {
                      check_binding_count(stmt, 0);
                  }
              });
    }

    // execute(sql, params) then fetchone(), with the interpreter lock released once: `take`
    // sees the first row's statement without the lock. Rows after the first stay pending.
    // False when there is no row. A tuple's texts and bytes are read in place, not copied:
    // the caller holds them for the call, and the cursor holds them while rows stay pending.
    template <typename Take>
    bool execute_first_row(nb::handle sql, nb::handle params, Take&& take) {
        Hold hold(*conn_);
        ++generation_;
        finish();
        held_.reset();
        Failure failure;
        bool owned = false;
        sqlite3_stmt* stmt = conn_->prepare(sql, failure, owned);
        if (failure) raise(failure);
        if (stmt == nullptr) return false;
        try {
            bind_sequence(*conn_, stmt, params, Bound::in_place);
        } catch (...) {
            Connection::release(stmt, owned);
            throw;
        }
        int rc = SQLITE_OK;
        int next = SQLITE_OK;
        {
            nb::gil_scoped_release unlocked;
            rc = sqlite3_step(stmt);
            if (rc == SQLITE_ROW) {
                take(stmt);
                next = sqlite3_step(stmt);
            }
        }
        if (rc == SQLITE_ROW && next == SQLITE_ROW) {
            current_ = stmt;
            owned_ = owned;
            held_ = nb::borrow(params);
            return true;
        }
        const int last = rc == SQLITE_ROW ? next : rc;
        Failure failed = last == SQLITE_DONE ? Failure{} : conn_->failure(last);
        Connection::release(stmt, owned);
        if (failed) raise(failed);
        return rc == SQLITE_ROW;
    }

    // execute(sql, params + [last]) for a statement without rows, where the last parameter is
    // made by `make_last` with the interpreter lock released (once, for the whole run).
    // `make_last` binds it (as a copy: rows may stay pending) and answers the result code.
    template <typename MakeLast>
    void execute_with_last(nb::handle sql, nb::handle params, MakeLast&& make_last) {
        Hold hold(*conn_);
        ++generation_;
        finish();
        held_.reset();
        Failure failure;
        bool owned = false;
        sqlite3_stmt* stmt = conn_->prepare(sql, failure, owned);
        if (failure) raise(failure);
        if (stmt == nullptr) return;
        int last = 0;
        try {
            last = bind_positional(*conn_, stmt, params, 1) + 1;
        } catch (...) {
            Connection::release(stmt, owned);
            throw;
        }
        int bound = SQLITE_OK;
        int rc = SQLITE_OK;
        {
            nb::gil_scoped_release unlocked;
            bound = make_last(stmt, last);
            if (bound == SQLITE_OK) rc = sqlite3_step(stmt);
        }
        if (bound == SQLITE_OK && rc == SQLITE_ROW) {
            current_ = stmt;
            owned_ = owned;
            return;
        }
        const int code = bound != SQLITE_OK ? bound : rc;
        Failure failed = code == SQLITE_DONE ? Failure{} : conn_->failure(code);
        Connection::release(stmt, owned);
        if (failed) raise(failed);
    }

    // The current row (or None) and a step to the next one (interpreter lock held).
    nb::object fetchone() {
        Hold hold(*conn_);
        return next_row();
    }

    // The next row of the statement started at `gen`, or None once it has ended or another
    // statement has replaced it.
    nb::object fetchone_of(std::uint64_t gen) {
        Hold hold(*conn_);
        if (gen != generation_) return nb::none();
        return next_row();
    }

    nb::list fetchall() {
        Hold hold(*conn_);
        nb::list rows;
        for (;;) {
            nb::object row = next_row();
            if (row.is_none()) break;
            rows.append(row);
        }
        return rows;
    }

    // Runs a statement without parameters and keeps only its first row; for worker threads,
    // which never hold the interpreter lock.
    std::pair<std::optional<Row>, Failure> first_row_nogil(const std::string& sql) {
        Hold hold(*conn_, Hold::NoGil{});
        ++generation_;
        finish();
        Failure failure;
        bool owned = false;
        sqlite3_stmt* stmt = conn_->prepare(sql, failure, owned);
        if (failure || stmt == nullptr) return {std::nullopt, failure};
        if (const int wanted = sqlite3_bind_parameter_count(stmt); wanted != 0) {
            Connection::release(stmt, owned);
            return {std::nullopt, Failure{kProgrammingError, binding_count_text(wanted, 0)}};
        }
        const int rc = sqlite3_step(stmt);
        std::optional<Row> row;
        if (rc == SQLITE_ROW) {
            Row values;
            const int n = sqlite3_column_count(stmt);
            values.reserve(static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i) values.push_back(column_value(stmt, i));
            row = std::move(values);
        } else if (rc != SQLITE_DONE) {
            failure = conn_->failure(rc);
        }
        Connection::release(stmt, owned);
        return {std::move(row), failure};
    }

  private:
    template <typename Binder>
    void start(std::string_view sql, Binder&& bind) {
        start([&](Failure& failure, bool& owned) { return conn_->prepare(sql, failure, owned); },
              std::forward<Binder>(bind));
    }

    template <typename Preparer, typename Binder>
    void start(Preparer&& prepare, Binder&& bind) {
        ++generation_;
        finish();
        held_.reset();
        Failure failure;
        bool owned = false;
        sqlite3_stmt* stmt = prepare(failure, owned);
        if (failure) raise(failure);
        if (stmt == nullptr) return;
        try {
            bind(stmt);
        } catch (...) {
            Connection::release(stmt, owned);
            throw;
        }
        const int rc = step_unlocked(stmt);
        if (rc == SQLITE_ROW) {
            current_ = stmt;
            owned_ = owned;
            return;
        }
        Failure failed = rc == SQLITE_DONE ? Failure{} : conn_->failure(rc);
        Connection::release(stmt, owned);
        if (failed) raise(failed);
    }

    nb::object next_row() {
        if (current_ == nullptr) return nb::none();
        nb::tuple row = current_row(current_);
        const int rc = step_unlocked(current_);
        if (rc != SQLITE_ROW) {
            Failure failed = rc == SQLITE_DONE ? Failure{} : conn_->failure(rc);
            finish();
            held_.reset();
            if (failed) raise(failed);
        }
        return row;
    }

    void finish() {
        if (current_ != nullptr) Connection::release(std::exchange(current_, nullptr), owned_);
    }

    std::shared_ptr<Connection> conn_;
    sqlite3_stmt* current_ = nullptr;  // a statement with a row ready
    bool owned_ = false;               // whether `current_` is ours to finalize
    std::uint64_t generation_ = 0;
    // The parameters `current_` reads in place. Set and let go with the interpreter lock held
    // (a statement started by a worker thread leaves it to the next start; a cursor ends with
    // its Python object), so it may outlive the statement, never the other way round.
    nb::object held_;
};

// Python faces of the two: `Connection.execute` and `cursor()`, and `Cursor.execute`,
// `fetchone`, `fetchall` and iteration. `Owner` is a tag of the binding module, so each
// module registers types of its own.
template <typename Owner>
struct PyConnection {
    std::shared_ptr<Connection> conn;
};

template <typename Owner>
struct PyCursor {
    std::shared_ptr<Cursor> cursor;
};

template <typename Owner>
void bind_types(nb::module_& m) {
    using PyCur = PyCursor<Owner>;
    using PyConn = PyConnection<Owner>;
    nb::class_<PyCur>(m, "Cursor", "A cursor of a store's SQLite database.")
        .def(
            "execute",
            [](nb::handle self, const std::string& sql, nb::handle params) {
                nb::inst_ptr<PyCur>(self)->cursor->execute(sql, params);
                return nb::borrow(self);
            },
            nb::arg("sql"), nb::arg("parameters").none() = nb::none())
        .def("fetchone", [](PyCur& self) { return self.cursor->fetchone(); })
        .def("fetchall", [](PyCur& self) { return self.cursor->fetchall(); })
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", [](PyCur& self) {
            nb::object row = self.cursor->fetchone();
            if (row.is_none()) throw nb::stop_iteration();
            return row;
        });
    nb::class_<PyConn>(m, "Connection", "A store's SQLite database, in autocommit mode.")
        .def("cursor", [](PyConn& self) { return PyCur{std::make_shared<Cursor>(self.conn)}; })
        .def(
            "execute",
            [](PyConn& self, const std::string& sql, nb::handle params) {
                PyCur cursor{std::make_shared<Cursor>(self.conn)};
                cursor.cursor->execute(sql, params);
                return cursor;
            },
            nb::arg("sql"), nb::arg("parameters").none() = nb::none());
}

}  // namespace sqlite
}  // namespace
