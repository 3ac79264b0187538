// Bench-only module: the C++ side of the runtime benchmarks, and the floor a binding of the
// shard store can reach (its statements run straight from C, values deflated with one
// reusable stream, the interpreter lock released once per statement).
#include <sqlite3.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>

#include <vk/vk.hpp>

#include "velkor/formulas/indicators/recursions.hpp"
#include "velkor/frisolet/bar.hpp"

namespace nb = nanobind;

namespace {

vk::Coro empty(nb::object) {
    co_return nb::none();
}

vk::Coro identity(nb::object value) {
    co_return value;
}

vk::Coro await_one(nb::object awaitable) {
    co_return co_await awaitable;
}

vk::Coro sleep_zero(nb::object) {
    co_return co_await vk::sleep(0);
}

// ---- the least native code that awaits a Python coroutine ---------------------------------

// `await passthrough(coro)`: an object whose every step sends straight into `coro` from C and
// hands back what it answers; no frame, no pool, no bookkeeping. While `coro` waits on the loop,
// each turn enters the interpreter anew from C to resume it, where Python resumes it inside its
// own running frame: this object's rate there is the floor of any native coroutine awaiting it.
struct Passthrough {
    PyObject_HEAD PyObject* inner;
};

PyTypeObject* passthrough_type = nullptr;

PySendResult passthrough_send(PyObject* self, PyObject* value, PyObject** result) {
    return PyIter_Send(reinterpret_cast<Passthrough*>(self)->inner, value, result);
}

PyObject* passthrough_next(PyObject* self) {
    PyObject* result = nullptr;
    switch (passthrough_send(self, Py_None, &result)) {
        case PYGEN_NEXT:
            return result;
        case PYGEN_RETURN: {
            if (result == Py_None) {
                Py_DECREF(result);
                return nullptr;  // StopIteration without a value
            }
            PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, result);
            Py_DECREF(result);
            if (stop != nullptr) PyErr_SetRaisedException(stop);
            return nullptr;
        }
        case PYGEN_ERROR:
            break;
    }
    return nullptr;
}

PyObject* passthrough_await(PyObject* self) {
    return Py_NewRef(self);
}

void passthrough_dealloc(PyObject* self) {
    Py_XDECREF(reinterpret_cast<Passthrough*>(self)->inner);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot passthrough_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(&passthrough_await)},
    {Py_am_send, reinterpret_cast<void*>(&passthrough_send)},
    {Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(&passthrough_next)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&passthrough_dealloc)},
    {0, nullptr},
};

PyType_Spec passthrough_spec = {
    "_vkbench_peers.Passthrough", sizeof(Passthrough), 0, Py_TPFLAGS_DEFAULT, passthrough_slots,
};

// A plain C function of one argument, so that making one costs no more than C can make it.
PyObject* passthrough(PyObject*, PyObject* coroutine) {
    PyObject* made = PyType_GenericAlloc(passthrough_type, 0);
    if (made != nullptr) reinterpret_cast<Passthrough*>(made)->inner = Py_NewRef(coroutine);
    return made;
}

PyMethodDef passthrough_def = {"passthrough", &passthrough, METH_O,
                               "await passthrough(coro): coro, sent into from C."};

// ---- the least work that answers a list of real dicts ------------------------------------

// `count` copies of one small dict in a new list, made the quickest way CPython has (a block
// copy of the table): what any formula answering a series of small dicts must at least do.
nb::list copy_dicts(nb::dict entry, std::size_t count) {
    vk::ListBuilder copies(count);
    for (std::size_t i = 0; i < count; ++i) copies.set(i, vk::dict_copy(entry));
    return std::move(copies).take();
}

// ---- the shard store's statements from C -------------------------------------------------

struct Shard {
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* select = nullptr;
};

class StoreFloor {
  public:
    StoreFloor(const std::string& root, int shards) {
        for (int i = 0; i < shards; ++i) {
            const std::string file = root + "/" + std::to_string(i) + ".db";
            Shard shard;
            check(sqlite3_open_v2(file.c_str(), &shard.db,
                                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                  nullptr));
            exec(shard.db, "PRAGMA journal_mode = WAL");
            exec(shard.db,
                 "CREATE TABLE IF NOT EXISTS db (key_0, key_1, key_2, data, PRIMARY KEY(key_0, key_1, "
                 "key_2))");
            check(sqlite3_prepare_v2(shard.db, "INSERT OR REPLACE INTO db VALUES (?, ?, ?, ?)", -1,
                                     &shard.insert, nullptr));
            check(sqlite3_prepare_v2(shard.db, "SELECT * FROM db WHERE key_0 = ? AND key_1 = ? AND key_2 = ?",
                                     -1, &shard.select, nullptr));
            shards_.push_back(shard);
        }
        deflateInit(&deflater_, 1);
        inflateInit(&inflater_);
        dumps_ = vk::import("orjson").attr("dumps");
        loads_ = vk::import("orjson").attr("loads");
    }
    StoreFloor(const StoreFloor&) = delete;
    StoreFloor& operator=(const StoreFloor&) = delete;
    ~StoreFloor() {
        for (Shard& s : shards_) {
            sqlite3_finalize(s.insert);
            sqlite3_finalize(s.select);
            sqlite3_close_v2(s.db);
        }
        deflateEnd(&deflater_);
        inflateEnd(&inflater_);
    }

    void put(nb::handle key, nb::handle value) {
        Shard& shard = shard_of(key);
        nb::object json = dumps_(value);
        deflate_into_buffer(reinterpret_cast<const Bytef*>(PyBytes_AS_STRING(json.ptr())),
                            static_cast<uLong>(PyBytes_GET_SIZE(json.ptr())));
        bind_key(shard.insert, key);
        sqlite3_bind_blob(shard.insert, 4, buffer_.data(), static_cast<int>(deflater_.total_out),
                          SQLITE_STATIC);
        int rc;
        {
            nb::gil_scoped_release unlocked;
            rc = sqlite3_step(shard.insert);
            sqlite3_reset(shard.insert);
        }
        if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(shard.db));
    }

    nb::object get(nb::handle key) {
        Shard& shard = shard_of(key);
        bind_key(shard.select, key);
        int rc;
        {
            nb::gil_scoped_release unlocked;
            rc = sqlite3_step(shard.select);
        }
        if (rc != SQLITE_ROW) {
            sqlite3_reset(shard.select);
            throw nb::key_error();
        }
        const auto* blob = static_cast<const Bytef*>(sqlite3_column_blob(shard.select, 3));
        const int n = sqlite3_column_bytes(shard.select, 3);
        inflateReset(&inflater_);
        inflater_.next_in = const_cast<Bytef*>(blob);
        inflater_.avail_in = static_cast<uInt>(n);
        std::string out;
        char chunk[4096];
        int z;
        do {
            inflater_.next_out = reinterpret_cast<Bytef*>(chunk);
            inflater_.avail_out = sizeof chunk;
            z = inflate(&inflater_, Z_NO_FLUSH);
            out.append(chunk, sizeof chunk - inflater_.avail_out);
        } while (z == Z_OK);
        sqlite3_reset(shard.select);
        return loads_(nb::bytes(out.data(), out.size()));
    }

    // The floor's own loops, timed in C: the same statements and zlib over JSON encoded once
    // (its encoding and decoding are timed alone, in Python), the lock held throughout.
    // Seconds for writing `json` under every key.
    double put_all(nb::list keys, nb::bytes json) {
        const auto* data = reinterpret_cast<const Bytef*>(json.c_str());
        const auto size = static_cast<uLong>(json.size());
        const auto start = std::chrono::steady_clock::now();
        for (nb::handle key : keys) {
            Shard& shard = shard_of(key);
            deflate_into_buffer(data, size);
            bind_key(shard.insert, key);
            sqlite3_bind_blob(shard.insert, 4, buffer_.data(), static_cast<int>(deflater_.total_out),
                              SQLITE_STATIC);
            const int rc = sqlite3_step(shard.insert);
            sqlite3_reset(shard.insert);
            if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(shard.db));
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    // Seconds for reading and inflating the JSON under every key; the total JSON size read.
    std::pair<double, std::size_t> get_all(nb::list keys) {
        std::size_t total = 0;
        std::vector<Bytef> out(1 << 16);
        const auto start = std::chrono::steady_clock::now();
        for (nb::handle key : keys) {
            Shard& shard = shard_of(key);
            bind_key(shard.select, key);
            if (sqlite3_step(shard.select) != SQLITE_ROW) {
                sqlite3_reset(shard.select);
                throw nb::key_error();
            }
            inflateReset(&inflater_);
            inflater_.next_in =
                const_cast<Bytef*>(static_cast<const Bytef*>(sqlite3_column_blob(shard.select, 3)));
            inflater_.avail_in = static_cast<uInt>(sqlite3_column_bytes(shard.select, 3));
            inflater_.next_out = out.data();
            inflater_.avail_out = static_cast<uInt>(out.size());
            inflate(&inflater_, Z_FINISH);
            total += out.size() - inflater_.avail_out;
            sqlite3_reset(shard.select);
        }
        return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), total};
    }

  private:
    // `size` bytes at `data` deflated into buffer_ (deflater_.total_out bytes of it).
    void deflate_into_buffer(const Bytef* data, uLong size) {
        deflateReset(&deflater_);
        buffer_.resize(deflateBound(&deflater_, size));
        deflater_.next_in = const_cast<Bytef*>(data);
        deflater_.avail_in = static_cast<uInt>(size);
        deflater_.next_out = buffer_.data();
        deflater_.avail_out = static_cast<uInt>(buffer_.size());
        deflate(&deflater_, Z_FINISH);
    }

    static void check(int rc) {
        if (rc != SQLITE_OK) throw std::runtime_error(sqlite3_errstr(rc));
    }
    static void exec(sqlite3* db, const char* sql) {
        check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
    }

    Shard& shard_of(nb::handle key) {
        PyObject* first = PyTuple_GET_ITEM(key.ptr(), 0);
        const uLong sum = adler32(1L, reinterpret_cast<const Bytef*>(PyBytes_AS_STRING(first)),
                                  static_cast<uInt>(PyBytes_GET_SIZE(first)));
        return shards_[sum % shards_.size()];
    }

    static void bind_key(sqlite3_stmt* stmt, nb::handle key) {
        PyObject* k0 = PyTuple_GET_ITEM(key.ptr(), 0);
        sqlite3_bind_blob(stmt, 1, PyBytes_AS_STRING(k0), static_cast<int>(PyBytes_GET_SIZE(k0)),
                          SQLITE_STATIC);
        sqlite3_bind_int64(stmt, 2, PyLong_AsLongLong(PyTuple_GET_ITEM(key.ptr(), 1)));
        Py_ssize_t n = 0;
        const char* text = PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(key.ptr(), 2), &n);
        sqlite3_bind_text(stmt, 3, text, static_cast<int>(n), SQLITE_STATIC);
    }

    std::vector<Shard> shards_;
    z_stream deflater_{};
    z_stream inflater_{};
    std::vector<Bytef> buffer_;
    nb::object dumps_;
    nb::object loads_;
};

// ---- the floors under the recursive formulas --------------------------------------------------

namespace vi = velkor::indicators;
using Doubles = nb::ndarray<const double, nb::ndim<1>, nb::c_contig>;

// The formulas' own recursions (velkor/formulas/indicators/recursions.hpp) fed from ready arrays
// of doubles instead of a list of bars: a formula's work but its reading, which no formula
// computing these doubles can go under, whatever it reads its bars from. Each answers what its
// formula answers, to the bit.

double ema_floor(Doubles closes, long long period) {
    const double* c = closes.data();
    return vi::feed<double>(
               closes.shape(0), [c](std::size_t i) { return c[i]; }, vi::Exponential(period))
        .value();
}

std::pair<double, double> macd_floor(Doubles closes, long long fast, long long slow, long long signal) {
    const double* c = closes.data();
    const vi::Macd m = vi::feed<double>(
        closes.shape(0), [c](std::size_t i) { return c[i]; },
        vi::Macd{vi::Exponential(fast), vi::Exponential(slow), vi::Exponential(signal)});
    return {m.line, m.signal_line.value()};
}

template <typename Step>
double rsi_with(Doubles closes, long long period) {
    const double* c = closes.data();
    const auto s = vi::feed<double>(
        closes.shape(0), [c](std::size_t i) { return c[i]; },
        vi::RelativeStrength<Step>{vi::WilderAverage<Step>(period), vi::WilderAverage<Step>(period), {}});
    const double gain = s.gain.value(), loss = s.loss.value();
    return loss == 0.0 ? 100.0 : 100.0 - 100.0 / (1.0 + gain / loss);
}

template <typename Step>
double atr_with(Doubles high, Doubles low, Doubles close, long long period) {
    const double *h = high.data(), *l = low.data(), *c = close.data();
    return vi::feed<vi::Hlc>(
               close.shape(0), [h, l, c](std::size_t i) { return vi::Hlc{h[i], l[i], c[i]}; },
               vi::TrueRange<Step>{vi::WilderAverage<Step>(period)})
        .average.value();
}

// Built with fused multiply-adds where the formulas' are, to the same steps (flatten: all inline).
[[gnu::target("fma"), gnu::flatten]] double rsi_fused(Doubles closes, long long period) {
    const double* c = closes.data();
    const auto s =
        vi::feed<double>(closes.shape(0), [c](std::size_t i) { return c[i]; }, vi::PairedStrength(period));
    const double gain = s.gain(), loss = s.loss();
    return loss == 0.0 ? 100.0 : 100.0 - 100.0 / (1.0 + gain / loss);
}

[[gnu::target("fma"), gnu::flatten]] double atr_fused(Doubles high, Doubles low, Doubles close,
                                                      long long period) {
    return atr_with<vi::Reciprocal>(high, low, close, period);
}

bool fused(long long period) {
    return vi::fused_multiply_add() && period < vi::kReciprocalPeriods;
}

double rsi_floor(Doubles closes, long long period) {
    return fused(period) ? rsi_fused(closes, period) : rsi_with<vi::Divided>(closes, period);
}

double atr_floor(Doubles high, Doubles low, Doubles close, long long period) {
    return fused(period) ? atr_fused(high, low, close, period)
                         : atr_with<vi::Divided>(high, low, close, period);
}

// ---- the same recursions in two chains ------------------------------------------------------

// Any of the formulas' recursions as two chains (see Chains in recursions.hpp), from ready arrays:
// two chains of one state each in the instructions of one loop, the second started from a copy of
// the state `settling` values before the first ends, and taken only where it meets the first's
// state there to the bit. The answer is the one chain's to the bit whatever the values: what the
// arithmetic fixed by the formulas costs when its chain is not run as one.
template <typename Value, typename Visit, typename At, typename Same>
Visit in_two_chains(std::size_t n, At at, Visit visit, double settling, Same same) {
    auto i = static_cast<std::ptrdiff_t>(0);
    const auto to = static_cast<std::ptrdiff_t>(n);
    for (; i < to && !vi::is_steady<Visit, Value>(visit); ++i) visit(at(i));
    if (!(settling <= static_cast<double>(to - i) / 2)) {
        for (; i < to; ++i) visit.step(at(i));
        return visit;
    }
    const auto steps = static_cast<std::ptrdiff_t>(settling);
    const std::ptrdiff_t junction = i + (to - i + steps + 1) / 2;
    const std::ptrdiff_t second_from = junction - steps;
    Visit first = visit;
    Visit second = visit;
    std::ptrdiff_t t = 0;
    for (; t < steps; ++t) {
        first.step(at(i + t));
        second.step(at(second_from + t));
    }
    const Visit settled = second;
    for (; second_from + t < to; ++t) {
        first.step(at(i + t));
        second.step(at(second_from + t));
    }
    for (std::ptrdiff_t j = i + t; j < junction; ++j) first.step(at(j));
    if (same(settled, first)) return second;
    for (std::ptrdiff_t j = junction; j < to; ++j) first.step(at(j));
    return first;
}

double exponential_settling(long long period) {
    return vi::settling_steps(1.0 - 2.0 / static_cast<double>(period + 1));
}

double wilder_settling(long long period) {
    return vi::settling_steps((static_cast<double>(period) - 1.0) / static_cast<double>(period));
}

double ema_two_chains(Doubles closes, long long period) {
    const double* c = closes.data();
    return in_two_chains<double>(
               closes.shape(0), [c](std::ptrdiff_t i) { return c[i]; }, vi::Exponential(period),
               exponential_settling(period),
               [](const vi::Exponential& a, const vi::Exponential& b) {
                   return vi::same_bits(a.value(), b.value());
               })
        .value();
}

std::pair<double, double> macd_two_chains(Doubles closes, long long fast, long long slow, long long signal) {
    const double* c = closes.data();
    // The signal line settles once the line it is fed has.
    const double settling = exponential_settling(slow) + exponential_settling(signal);
    const vi::Macd m = in_two_chains<double>(
        closes.shape(0), [c](std::ptrdiff_t i) { return c[i]; },
        vi::Macd{vi::Exponential(fast), vi::Exponential(slow), vi::Exponential(signal)}, settling,
        [](const vi::Macd& a, const vi::Macd& b) {
            return vi::same_bits(a.fast_average.value(), b.fast_average.value()) &&
                   vi::same_bits(a.slow_average.value(), b.slow_average.value()) &&
                   vi::same_bits(a.signal_line.value(), b.signal_line.value());
        });
    return {m.line, m.signal_line.value()};
}

template <typename Step>
double rsi_two_chains_with(Doubles closes, long long period) {
    const double* c = closes.data();
    using Strength = vi::RelativeStrength<Step>;
    const auto s = in_two_chains<double>(
        closes.shape(0), [c](std::ptrdiff_t i) { return c[i]; },
        Strength{vi::WilderAverage<Step>(period), vi::WilderAverage<Step>(period), {}},
        wilder_settling(period),
        [](const Strength& a, const Strength& b) {
            return vi::same_bits(a.gain.value(), b.gain.value()) &&
                   vi::same_bits(a.loss.value(), b.loss.value());
        });
    const double gain = s.gain.value(), loss = s.loss.value();
    return loss == 0.0 ? 100.0 : 100.0 - 100.0 / (1.0 + gain / loss);
}

[[gnu::target("fma"), gnu::flatten]] double rsi_two_chains_fused(Doubles closes, long long period) {
    const double* c = closes.data();
    const auto s = in_two_chains<double>(
        closes.shape(0), [c](std::ptrdiff_t i) { return c[i]; }, vi::PairedStrength(period),
        wilder_settling(period),
        [](const vi::PairedStrength& a, const vi::PairedStrength& b) {
            return vi::same_bits(a.gain(), b.gain()) && vi::same_bits(a.loss(), b.loss());
        });
    const double gain = s.gain(), loss = s.loss();
    return loss == 0.0 ? 100.0 : 100.0 - 100.0 / (1.0 + gain / loss);
}

template <typename Step>
double atr_two_chains_with(Doubles high, Doubles low, Doubles close, long long period) {
    const double *h = high.data(), *l = low.data(), *c = close.data();
    using Range = vi::TrueRange<Step>;
    return in_two_chains<vi::Hlc>(
               close.shape(0), [h, l, c](std::ptrdiff_t i) { return vi::Hlc{h[i], l[i], c[i]}; },
               Range{vi::WilderAverage<Step>(period)}, wilder_settling(period),
               [](const Range& a, const Range& b) {
                   return vi::same_bits(a.average.value(), b.average.value());
               })
        .average.value();
}

[[gnu::target("fma"), gnu::flatten]] double atr_two_chains_fused(Doubles high, Doubles low, Doubles close,
                                                                 long long period) {
    return atr_two_chains_with<vi::Reciprocal>(high, low, close, period);
}

double rsi_two_chains(Doubles closes, long long period) {
    return fused(period) ? rsi_two_chains_fused(closes, period)
                         : rsi_two_chains_with<vi::Divided>(closes, period);
}

double atr_two_chains(Doubles high, Doubles low, Doubles close, long long period) {
    return fused(period) ? atr_two_chains_fused(high, low, close, period)
                         : atr_two_chains_with<vi::Divided>(high, low, close, period);
}

// ---- the memory under a list of bars ---------------------------------------------------------

// The least any reader of a list of Bars does: one load from each cache line that a formula's
// read of a bar touches, from the object's type to its last price read, fetched ahead as the
// formulas fetch them, with no test and no arithmetic. On a long list the lines come from the
// outer caches, and this is their cost alone. `fields` as for bars_read_floor.
template <typename Reader>
double touch_lines(const nb::list& bars) {
    const velkor::BarLayout& layout = velkor::bar_layout();
    const std::span<PyObject* const> items = vk::list_items(bars);
    const auto n = static_cast<Py_ssize_t>(items.size());
    const auto word = [](const char* at) {
        std::uint64_t w;
        std::memcpy(&w, at, sizeof w);
        return w;
    };
    std::uint64_t sum = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i < n - vi::kAhead) vi::prefetch_ahead<Reader>(items.data(), i, layout);
        const char* object = reinterpret_cast<const char*>(items[i]);
        const char* first = object + offsetof(PyObject, ob_type);
        const char* last =
            object + layout.offset + Reader::reach - static_cast<std::ptrdiff_t>(sizeof(double));
        for (const char* line = first; line < last; line += 64) sum += word(line);
        sum += word(last);
    }
    return static_cast<double>(sum & 1);
}

double bar_lines_floor(const nb::list& bars, int fields) {
    return fields == 3 ? touch_lines<vi::HlcReader>(bars) : touch_lines<vi::CloseReader>(bars);
}

// The other floor under a formula that reads every bar of a list: the reading alone, as the
// formulas read (each Bar's fields in place, fetched ahead as they fetch them), the values summed
// on two chains so that nothing but the reading holds the loop. `fields` 1 reads the close, 3 the
// high, low and close.
template <typename Reader, typename Value>
double read_bars(const nb::list& bars, double (*sum)(const Value&)) {
    const velkor::BarLayout& layout = velkor::bar_layout();
    const std::span<PyObject* const> items = vk::list_items(bars);
    const auto n = static_cast<Py_ssize_t>(items.size());
    double even = 0.0, odd = 0.0;
    Value value{};
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i < n - vi::kAhead) vi::prefetch_ahead<Reader>(items.data(), i, layout);
        const velkor::Bar* bar = velkor::native_bar(items[i], layout);
        if (bar == nullptr || !Reader::fast(*bar, value)) [[unlikely]]
            throw nb::type_error("bars_read_floor reads only Bars of floats");
        (i % 2 ? odd : even) += sum(value);
    }
    return even + odd;
}

double bars_read_floor(const nb::list& bars, int fields) {
    if (fields == 3)
        return read_bars<vi::HlcReader, vi::Hlc>(bars,
                                                 [](const vi::Hlc& b) { return b.high + b.low + b.close; });
    return read_bars<vi::CloseReader, double>(bars, [](const double& close) { return close; });
}

}  // namespace

VK_MODULE(_vkbench_peers, m) {
    m.def("bars_read_floor", &bars_read_floor);
    m.def("ema_floor", &ema_floor);
    m.def("macd_floor", &macd_floor);
    m.def("rsi_floor", &rsi_floor);
    m.def("atr_floor", &atr_floor);
    m.def("ema_two_chains", &ema_two_chains);
    m.def("macd_two_chains", &macd_two_chains);
    m.def("rsi_two_chains", &rsi_two_chains);
    m.def("atr_two_chains", &atr_two_chains);
    m.def("bar_lines_floor", &bar_lines_floor);
    vk::def_coroutine(m, "empty", &empty);
    vk::def_coroutine(m, "identity", &identity);
    vk::def_coroutine(m, "await_one", &await_one);
    vk::def_coroutine(m, "sleep_zero", &sleep_zero);
    m.def("copy_dicts", &copy_dicts);
    passthrough_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&passthrough_spec));
    if (passthrough_type == nullptr) throw nb::python_error();
    m.attr("passthrough") = nb::steal(PyCFunction_New(&passthrough_def, nullptr));
    nb::class_<StoreFloor>(m, "StoreFloor")
        .def(nb::init<const std::string&, int>())
        .def("put", &StoreFloor::put)
        .def("get", &StoreFloor::get)
        .def("put_all", &StoreFloor::put_all)
        .def("get_all", &StoreFloor::get_all);
}
