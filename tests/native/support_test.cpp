// Test-only module: the helpers of the product library and the command kit, each exposed as the
// commands call it.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <velkor/cmds/kit/kit.hpp>
#include <vk/settings.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

nb::object optional_double(const std::optional<double>& value) {
    // The test is for presence and not for the number, so a value of 0.0 comes back as 0.0 and
    // only an empty optional becomes None.
    return value ? nb::object(nb::float_(*value)) : nb::object(nb::none());
}

nb::object multiplier(nb::handle contract, double when_empty, nb::handle when_unreadable) {
    product::MultiplierRule rule{.when_empty = when_empty};
    // None means "not given" here and leaves the rule's own default in place; a number, zero
    // included, replaces it.
    if (!when_unreadable.is_none()) rule.when_unreadable = nb::cast<double>(when_unreadable);
    return nb::float_(product::multiplier_of(contract, rule));
}

nb::object periods(nb::handle word, nb::object when_empty, nb::object when_unread, bool every, bool strip,
                   bool bare_number, bool digits_only) {
    // Designated initialisers must keep the order in which the options are declared, so these
    // lines cannot be shuffled freely. A None in `when_empty` or `when_unread` is passed on as the
    // value to use, unlike in `multiplier` above.
    return product::parse_periods(word, {.when_empty = std::move(when_empty),
                                         .when_unread = std::move(when_unread),
                                         .every = every,
                                         .strip = strip,
                                         .bare_number = bare_number,
                                         .digits_only = digits_only});
}

nb::object decimal(nb::bytes text, bool commas, bool grouped, bool exponent) {
    // Text comes in as bytes with its length, so the parser sees exactly what the test wrote, zero
    // bytes and invalid UTF-8 included.
    return optional_double(vk::parse_decimal({text.c_str(), text.size()},
                                             {.commas = commas, .grouped = grouped, .exponent = exponent}));
}

nb::object digits_value(nb::bytes text) {
    // An absent value becomes None, which keeps text that does not read apart from text that reads
    // as 0.
    const std::optional<unsigned long> value = vk::digits_value({text.c_str(), text.size()});
    return value ? nb::object(nb::int_(*value)) : nb::object(nb::none());
}

nb::object whole(nb::bytes text) {
    const std::optional<long> value = vk::parse_whole({text.c_str(), text.size()});
    return value ? nb::object(nb::int_(*value)) : nb::object(nb::none());
}

vk::Coro broker_answer(nb::object ib, nb::object trade, double seconds) {
    const nb::object answer = co_await product::broker_answer(ib, trade, seconds);
    // The refusal is worked out from the very answer that is returned beside it, so a test can
    // compare the two from a single call.
    const std::optional<std::string> refusal = product::refusal_of(answer);
    co_return nb::make_tuple(answer, refusal ? nb::object(vk::pystr(*refusal)) : nb::object(nb::none()));
}

// Runs the callable and judges what it raises. False has two meanings: the error was no
// cancellation, or nothing was raised.
bool cancellation(nb::handle callable) {
    try {
        callable();
    } catch (nb::python_error& e) {
        return vk::is_cancellation(e);
    }
    return false;
}

// A pace asked over and over, as work that never gives the loop a turn asks it, until it has
// answered true `slices` times (or `most` seconds have passed): (its true answers, those that
// came before a slice had passed since the last, the times it answered false once one had).
// Each answer is judged by steady-clock readings taken on both sides of its call, so a thread
// the machine takes off its core makes no answer look wrong.
nb::tuple pace_answers(int slices, double most) {
    using Clock = std::chrono::steady_clock;
    constexpr auto slice = product::Pace::kSlice;
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(most));
    // The pace is made between two readings, so its start lies somewhere from `last_before` to
    // `last_after`. The counts below use whichever end favours the pace.
    auto last_before = Clock::now();
    product::Pace pace;
    auto last_after = Clock::now();
    int due = 0, early = 0, late = 0;
    // The deadline ends the loop even when the pace never answers true; `due` then stays below
    // `slices`.
    while (due < slices && Clock::now() < deadline) {
        const auto before = Clock::now();
        const bool answered = pace.due();
        const auto after = Clock::now();
        if (!answered) {
            // From `last_after` to `before` is the shortest time that can have passed. If even
            // that fills a slice, answering false was late. With a slice of 10 and `last_after` at
            // 2, a false answer asked for at 11 is not counted (9), one at 12 is (10).
            late += before - last_after >= slice ? 1 : 0;
            continue;
        }
        ++due;
        // From `last_before` to `after` is the longest time that can have passed. If even that is
        // short of a slice, answering true was early: with a slice of 10 and `last_before` at 0,
        // an answer back at 9 counts and one at 10 does not.
        early += after - last_before < slice ? 1 : 0;
        // The window moves only after a true answer, since the next slice is measured from there;
        // false answers leave it where it was.
        last_before = before;
        last_after = after;
    }
    // A pace that keeps to its slice gives (slices, 0, 0) when the deadline leaves it enough time.
    return nb::make_tuple(due, early, late);
}

}  // namespace

// cmd::rows_sorted over Python rows and (column, "text" or "number") keys.
nb::list rows_sorted(nb::list rows, nb::list keys) {
    std::vector<nb::dict> table;
    for (nb::handle row : rows) table.push_back(nb::borrow<nb::dict>(row));
    std::vector<std::string> names;
    std::vector<cmd::KeyKind> kinds;
    for (nb::handle key : keys) {
        names.push_back(nb::cast<std::string>(key[0]));
        // Any word other than "text" counts as a number key; a misspelt kind is not reported.
        kinds.push_back(nb::cast<std::string>(key[1]) == "text" ? cmd::Text : cmd::Number);
    }
    std::vector<std::pair<const char*, cmd::KeyKind>> by;
    // A loop of its own, run once `names` is complete: adding a name can move the strings already
    // held, and the pointers taken here would then dangle. `names` must also stay untouched until
    // the sort is done.
    for (std::size_t i = 0; i < names.size(); ++i) by.emplace_back(names[i].c_str(), kinds[i]);
    nb::list order;
    // The answer holds positions in `rows` and not the rows themselves.
    for (std::size_t at : cmd::rows_sorted(table, by)) order.append(at);
    return order;
}

// cmd::cells_sorted over the same rows held as native cells (cmd::Cell::of each value, a
// column a row lacks missing).
nb::list cells_sorted(nb::list rows, nb::list keys) {
    std::vector<std::string> names;
    std::vector<std::pair<std::size_t, cmd::KeyKind>> by;
    // The size of `names` is read before the name is added, so the first key gets column 0, the
    // second column 1. Swapping the two statements would shift every column by one.
    for (nb::handle key : keys) {
        by.emplace_back(names.size(), nb::cast<std::string>(key[1]) == "text" ? cmd::Text : cmd::Number);
        names.push_back(nb::cast<std::string>(key[0]));
    }
    std::vector<std::vector<cmd::Cell>> table;
    for (nb::handle row : rows) {
        auto& cells = table.emplace_back();
        const nb::dict values = nb::borrow<nb::dict>(row);
        // Each row gets one cell per key, in key order, so that the column numbers in `by` fit all
        // rows. A missing column still adds an empty cell; leaving it out would move the later
        // ones to the left.
        for (const std::string& name : names)
            cells.push_back(values.contains(name.c_str()) ? cmd::Cell::of(values[name.c_str()])
                                                          : cmd::Cell());
    }
    std::vector<const std::vector<cmd::Cell>*> held;
    // The addresses are taken only after the table is complete, because adding a row can move the
    // rows before it.
    for (const auto& cells : table) held.push_back(&cells);
    nb::list order;
    for (std::size_t at : cmd::cells_sorted(held, by)) order.append(at);
    return order;
}

VK_MODULE(_vkcmd_support_test, m) {
    m.def(
        "contract_trades",
        [](nb::handle client, nb::handle conId) {
            const std::optional<nb::list> trades = product::contract_trades(client, conId);
            // No list at all becomes None, while an empty list stays an empty list, so a test can
            // tell the two apart.
            return trades ? nb::object(*trades) : nb::object(nb::none());
        },
        "client"_a, "conId"_a);
    m.def("rows_sorted", &rows_sorted, "rows"_a, "keys"_a);
    m.def("cells_sorted", &cells_sorted, "rows"_a, "keys"_a);
    m.def("money_text", [](double x) { return cmd::money_text(x); });
    m.def("quantity_text", [](double x) { return cmd::quantity_text(x); });
    m.def("fixed_text", [](double x, int places) { return cmd::fixed_text(x, places); });
    m.def("as_double", [](nb::handle value) { return vk::as_double(value); }, "value"_a.none());
    m.def("to_double", [](nb::handle value) { return vk::to_double(value); }, "value"_a.none());
    m.def("float_or_nan", [](nb::handle value) { return vk::float_or_nan(value); }, "value"_a.none());
    // Of these readers, this one can answer None: its result is optional, while the three above
    // hand on what the runtime returns.
    m.def(
        "try_double", [](nb::handle value) { return optional_double(vk::try_double(value)); },
        "value"_a.none());
    m.def("round_half_even", [](double x, int places) { return vk::round_half_even(x, places); });
    // The defaults belong to this binding: all three options are passed to the parser explicitly,
    // so its own defaults play no part here.
    m.def("parse_decimal", &decimal, "text"_a, "commas"_a = false, "grouped"_a = true, "exponent"_a = false);
    m.def("digits_value", &digits_value, "text"_a);
    m.def("parse_whole", &whole, "text"_a);
    m.def("number_setting",
          [](const char* name, const char* module) { return product::number_setting(name, module); });
    m.def("count_setting",
          [](const char* name, const char* module) { return product::count_setting(name, module); });
    // The refusal of a reader ("number" or "count") as a caller that answers a bad setting apart
    // catches it, by its type; None when the value reads.
    m.def("caught_setting_refusal",
          [](std::string_view reader, const char* name, const char* module) -> nb::object {
              // The number that is read is dropped, as only the refusal matters. Any reader other
              // than "number" means the count reader, and errors of another type go on to Python.
              try {
                  if (reader == "number")
                      product::number_setting(name, module);
                  else
                      product::count_setting(name, module);
              } catch (const vk::SettingRefusal& refused) {
                  // Takes a reference of its own, because `refused` goes away when the handler
                  // ends while the exception object has to reach the caller.
                  return nb::borrow(refused.value());
              }
              return nb::none();
          });
    vk::def_coroutine(m, "broker_answer", &broker_answer, "ib"_a, "trade"_a, "seconds"_a,
                      "(broker_answer's answer, refusal_of it)");
    m.def("all_digits", [](nb::bytes text) { return vk::all_digits({text.c_str(), text.size()}); });
    // `when_empty` has no default, so each test must say what an empty multiplier stands for;
    // `when_unreadable` may be left out.
    m.def("multiplier_of", &multiplier, "contract"_a, "when_empty"_a,
          "when_unreadable"_a.none() = nb::none());
    m.def("parse_periods", &periods, "word"_a, "when_empty"_a.none(), "when_unread"_a.none(),
          "every"_a = true, "strip"_a = true, "bare_number"_a = false, "digits_only"_a = false);
    m.def("upper", [](nb::handle word) { return product::upper(word); });
    m.def("text_of", [](nb::handle value) { return product::text_of(value); }, "value"_a.none());
    m.def("describe",
          [](std::string service, nb::handle error) { return product::service::describe(service, error); });
    m.def("is_outage", [](nb::handle error) { return product::service::is_outage(error); });
    m.def("unreachable", [](nb::handle url, nb::handle timeout) {
        const auto failure = product::service::unreachable(url, timeout);
        return failure ? *failure : nb::none();
    });
    m.def(
        "is_valid_symbol", [](nb::handle symbol) { return cmd::market_data::is_valid_symbol(symbol); },
        "symbol"_a.none());
    m.def("open_library_cache", &cmd::market_data::open_library_cache);
    // Bytes go in and come out, both with explicit lengths, so no text decoding can alter what
    // lies outside ASCII.
    m.def("upper_ascii", [](nb::bytes text) {
        const std::string upper = product::upper_ascii({text.c_str(), text.size()});
        return nb::bytes(upper.data(), upper.size());
    });
    m.def("pformat", [](nb::handle value) { return product::pformat(value); });
    m.def("pformat_in_worker", [](nb::handle value) { return product::pformat_in_worker(value); });
    m.def("pace_answers", &pace_answers);
    m.def("gather_in_turns", &cmd::gather_in_turns, "runs"_a, "slice"_a);
    // The two fixed names are handed to the check in place of a real caller's; a value that passes
    // gives None.
    m.def(
        "expect_text",
        [](nb::handle value, bool none_allowed) {
            product::expect_text(value, "_parse_periods", "raw", none_allowed);
        },
        "value"_a.none(), "none_allowed"_a = false);
    m.def("lookup_key", [](nb::handle contract) { return cmd::helpers::lookup_key(contract); });
    m.def("isset", [](nb::handle value) { return cmd::helpers::isset(value); }, "value"_a.none());
    m.def("require_helpers", [] { cmd::helpers::require_all(); });
    // Unlike `is_outage`, which is given the error, this takes a callable and runs it, so that the
    // error is judged as C++ catches it.
    m.def("is_cancellation", &cancellation);
    m.def("open_interest", [](nb::handle ticker) { return product::open_interest(ticker); });
    m.def("now_eastern", [](nb::handle state) { return product::now_eastern(state); });
    m.def("local_now", [](nb::handle state) { return product::local_now(state); });
}
