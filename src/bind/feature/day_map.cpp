// The map of Python tables as the core's daily run reads and writes it: tables looked up
// by key, realigned on other labels, results written back as DataFrames without a copy, and
// a driver's replaced statistic or rescaling called with whole tables.
#include "bind/feature/day_map.h"

#include "bind/calls.h"
#include "bind/feature/feature.h"
#include "bind/interop.h"
#include "bind/own.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rq::bind {

namespace fam = rq::core::families;

namespace {

// A table's values where they lie (row-major or column-major), kept alive by the table itself.
fam::Tab tab_of(py::handle frame) {
    HeldView v = table_values(frame);
    // Only the Python reference moves to the shared owner. The pointer and steps in v still
    // describe the same buffer, so the view built from v on the next line stays valid for as long
    // as that owner lives.
    auto owner = std::make_shared<py::object>(std::move(v.owner));
    return fam::Tab{std::move(owner), v};
}

// Tables of a Python mapping. Tables whose row labels and columns are the same objects
// share one label set; the core asks whether two sets are equal before aligning.
class PyDayMap final : public fam::DayMap {
public:
    // Both handles are borrowed, so each gains a reference for the life of this object. The
    // mapping is not copied: what write() stores lands in the caller's own map.
    PyDayMap(py::handle self, py::handle features_map)
        : self_(py::reinterpret_borrow<py::object>(self)), map_(py::reinterpret_borrow<py::object>(features_map)) {}

    fam::MapTable table(const std::string& key) override {
        py::object frame = map_[py::str(key)];
        return table_of(std::move(frame));
    }

    // The result's label number comes from the index and columns that reindex returns, compared by
    // identity, so it can differ from `to`. Cells whose labels the source lacks become NaN.
    fam::MapTable align(const fam::MapTable& t, int to) override {
        // A table made by table_of carries a source and leaves its values empty, so the source
        // must be tested first; only tables the core computed are wrapped from their values.
        py::object frame = t.source ? *static_cast<const py::object*>(t.source.get())
                                    : frame_over(t.values, sets_[static_cast<std::size_t>(t.labels)]);
        // copies: reading the result may add a label set
        const py::object index = sets_[static_cast<std::size_t>(to)].index;
        const py::object columns = sets_[static_cast<std::size_t>(to)].columns;
        return table_of(frame.attr("reindex")(py::arg("index") = index, py::arg("columns") = columns));
    }

    // Different numbers do not prove different labels: labels_of matches by object identity, so
    // equal indexes built separately get two numbers and are compared here by content.
    bool same_labels(int a, int b) override {
        if (a == b) return true;
        const LabelSet &x = sets_[static_cast<std::size_t>(a)], &y = sets_[static_cast<std::size_t>(b)];
        return bind::same_labels(x.index, y.index) && bind::same_labels(x.columns, y.columns);
    }

    // Converted on first request and cached in the set. The reference points into sets_, so a call
    // that may register a label set, such as table() or align(), can invalidate it.
    const std::vector<std::int64_t>& row_labels(int labels) override {
        LabelSet& set = sets_[static_cast<std::size_t>(labels)];
        if (!set.ts) set.ts = index_as_int64(set.index);
        return *set.ts;
    }

    std::size_t columns(int labels) override {
        LabelSet& set = sets_[static_cast<std::size_t>(labels)];
        if (!set.cols) set.cols = static_cast<std::size_t>(py::len(set.columns));
        return *set.cols;
    }

    std::string short_name(const std::string& exchange_market) override {
        return py::cast<std::string>(self_.attr("get_exchange_market_short_name")(exchange_market));
    }

    // `values` holds only the kept rows, and its ownership passes to the DataFrame. `first` counts
    // the leading rows left out and must not exceed the row count, since the subtraction is
    // unsigned: 1440 rows with first 60 keep 1380.
    void write(const std::string& name, std::unique_ptr<double[]> values, std::size_t first, int labels) override {
        const std::size_t cols = columns(labels), kept = row_labels(labels).size() - first;
        map_[py::str(name)] =
            make_dataframe(std::move(values), kept, cols, kept_index(labels, first), sets_[labels].columns);
    }

    // Here `values` is borrowed and holds all rows, column after column, so the kept part of each
    // column is copied out. With rows 5, first 2 and two columns, kept is 3 and the second column
    // copies values[7..10) to out[3..6).
    void write(const std::string& name, const std::int64_t* values, std::size_t rows, std::size_t first,
               int labels) override {
        const std::size_t cols = columns(labels), kept = rows - first;
        std::vector<std::int64_t> out(kept * cols);
        for (std::size_t j = 0; j < cols; ++j)
            std::copy(values + j * rows + first, values + (j + 1) * rows, out.begin() + j * kept);
        map_[py::str(name)] =
            make_dataframe(owned_matrix(std::move(out), kept, cols), kept_index(labels, first), sets_[labels].columns);
    }

    // The statistic through the feature namespace's RollingStatisticsCalculator, and the
    // rescaling through the calculator's own method, when a driver replaced either.
    fam::Replacements replacements(int labels, long merge_step) override {
        // A member left empty means the library's own code is still in place. The closures hold a
        // raw `this` and a label number, so they can be called only while this map lives.
        fam::Replacements r;
        if (!own_function("_feature", "RollingStatisticsCalculator")) {
            r.statistic = [this, labels](const core::rolling::StatParams& p, const std::vector<const double*>& args) {
                return replaced_statistic(p, args, labels);
            };
        }
        if (!own_methods(self_, "PYFeatureCalculator", {"adjust_cummulative_current_features"})) {
            r.adjust = [this, labels, merge_step](const double* running) {
                return replaced_adjust(running, labels, merge_step);
            };
        }
        return r;
    }

private:
    // The position in sets_ is the label number. ts and cols are caches, empty until row_labels()
    // or columns() first asks for them.
    struct LabelSet {
        py::object index, columns;
        std::optional<std::vector<std::int64_t>> ts;
        std::optional<std::size_t> cols;
    };

    // Sets are never removed, so a number stays valid for the life of the map. The references held
    // here also keep an index from being freed and its address reused, which the identity test
    // depends on.
    int labels_of(const py::object& frame) {
        py::object index = frame.attr("index"), columns = frame.attr("columns");
        for (std::size_t i = 0; i < sets_.size(); ++i) {
            if (sets_[i].index.is(index) && sets_[i].columns.is(columns)) return static_cast<int>(i);
        }
        sets_.push_back(LabelSet{std::move(index), std::move(columns), std::nullopt, std::nullopt});
        return static_cast<int>(sets_.size()) - 1;
    }

    // Labels are resolved now, but the values are read only when the stored function is called.
    // That function and the source each hold a reference to the frame.
    fam::MapTable table_of(py::object frame) {
        const int labels = labels_of(frame);
        auto source = std::make_shared<const py::object>(frame);
        return fam::MapTable{labels, {}, [frame] { return tab_of(frame); }, std::move(source)};
    }

    // A DataFrame over values the core owns, without a copy.
    static py::object frame_over(const fam::Tab& values, const LabelSet& set) {
        const core::common::ConstView& v = values.values;
        // The heap copy of the Tab shares ownership of the values, and the capsule deletes it when
        // numpy releases the array, so the DataFrame may outlive the core's own Tab.
        auto* keep = new fam::Tab(values);
        py::capsule owner(keep, [](void* p) { delete static_cast<fam::Tab*>(p); });
        // The view's steps count doubles while numpy strides count bytes: a column-major 3 by 2
        // table has steps 1 and 3, giving strides 8 and 24.
        const auto item = static_cast<py::ssize_t>(sizeof(double));
        py::array arr(py::dtype::of<double>(), {static_cast<py::ssize_t>(v.rows), static_cast<py::ssize_t>(v.cols)},
                      {item * static_cast<py::ssize_t>(v.row_step), item * static_cast<py::ssize_t>(v.col_step)},
                      v.data, owner);
        return make_dataframe(arr, set.index, set.columns);
    }

    // A table of the core's values on `labels`, as a driver's replacement receives it.
    py::object frame_of(const double* values, int labels) {
        // This reference survives the calls below because row_labels() and columns() fill caches
        // without growing sets_.
        const LabelSet& set = sets_[static_cast<std::size_t>(labels)];
        const std::size_t rows = row_labels(labels).size(), cols = columns(labels);
        double* out = nullptr;
        fam::Tab copy = fam::blank_table(rows, cols, out);
        // The replacement gets its own copy, so writing into its argument cannot change the core's
        // values. The input must be one gapless block in the layout blank_table uses.
        std::copy(values, values + rows * cols, out);
        return frame_over(copy, set);
    }

    std::vector<fam::Tab> replaced_statistic(const core::rolling::StatParams& p, const std::vector<const double*>& args,
                                             int labels) {
        const py::str type(std::string(core::rolling::type_name(p.type)));
        const bool quantile = p.type == core::rolling::StatType::Quantile;
        // Only a quantile carries q; for other types this stays an empty object, not Python's
        // None.
        py::object q = quantile ? py::object(py::float_(p.q)) : py::object();
        py::object calculator =
            calls::rolling_statistics_calculator(type, py::int_(p.merge_step), py::int_(p.rolling_step), q);
        py::list tables;
        // a series without an interval in progress is handed over alone
        const bool alone = args.size() == 2 && args[0] == args[1];
        // The test compares pointers, not contents: {a, a} passes one table, {a, b} passes two.
        for (std::size_t i = 0; i < (alone ? 1 : args.size()); ++i) tables.append(frame_of(args[i], labels));
        py::object result = calculator.attr("calculate")(*tables);
        std::vector<fam::Tab> out;
        // Only a tuple is unpacked, giving one table per item in its order; anything else is taken
        // as a single table.
        if (py::isinstance<py::tuple>(result)) {
            for (py::handle t : result) out.push_back(result_table(t, labels));
        } else {
            out.push_back(result_table(result, labels));
        }
        return out;
    }

    fam::Tab replaced_adjust(const double* running, int labels, long merge_step) {
        const std::vector<std::int64_t>& ts = row_labels(labels);
        // ts[0] is read below, so an empty table must stop here.
        if (ts.empty()) throw py::index_error("index 0 is out of bounds for axis 0 with size 0");
        const std::size_t rows = ts.size(), cols = columns(labels);
        std::vector<std::int64_t> cells(rows * cols);
        // Every column repeats the row labels: labels 60, 120 over two columns give 60, 120, 60,
        // 120.
        for (std::size_t j = 0; j < cols; ++j) std::copy(ts.begin(), ts.end(), cells.begin() + j * rows);
        const LabelSet& set = sets_[static_cast<std::size_t>(labels)];
        py::object ts_table = make_dataframe(owned_matrix(std::move(cells), rows, cols), set.index, set.columns);
        py::list tables;
        tables.append(frame_of(running, labels));
        // The method takes a list of tables and returns a sequence, so the single running table is
        // wrapped on the way in and item 0 is taken on the way out.
        py::object result =
            self_.attr("adjust_cummulative_current_features")(ts_table, py::int_(ts[0]), merge_step, tables);
        return result_table(result[py::int_(0)], labels);
    }

    // A replacement's result table, on the call's labels.
    fam::Tab result_table(py::handle frame, int labels) {
        const LabelSet& set = sets_[static_cast<std::size_t>(labels)];
        // A replacement may return rows or columns in another order or leave some out; reindexing
        // restores the call's shape, with NaN in the gaps, before the cast to doubles.
        py::object aligned = py::reinterpret_borrow<py::object>(frame).attr("reindex")(
            py::arg("index") = set.index, py::arg("columns") = set.columns);
        return tab_of(aligned.attr("astype")("float64"));
    }

    // The slice is by position. It creates a new index object on each call, which labels_of would
    // count as a new label set, while first 0 hands back the set's own index.
    py::object kept_index(int labels, std::size_t first) {
        const py::object& index = sets_[static_cast<std::size_t>(labels)].index;
        return first > 0 ? py::object(index[label_slice(py::int_(first), py::none())]) : index;
    }

    py::object self_, map_;
    std::vector<LabelSet> sets_;
};

}  // namespace

// Each map starts without label sets, so a label number from one map means nothing to another.
std::unique_ptr<fam::DayMap> py_day_map(py::handle self, py::handle features_map) {
    return std::make_unique<PyDayMap>(self, features_map);
}

}  // namespace rq::bind
