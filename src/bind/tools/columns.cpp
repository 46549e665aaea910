// Column roles, the clock and the merge-step check.
#include "bind/shapes.h"
#include "bind/tools/tools.h"
#include "bind/calls.h"
#include "bind/constants.h"
#include "core/common/time.h"
#include "core/model/names.h"

#include <string>
#include <string_view>

namespace rq::bind::tools {

// Compares by Python's ==, so a value that is not text normally comes out unequal instead of being
// refused here.
bool equals(py::handle a, const char* text) { return a.equal(py::str(text)); }

namespace {

// A feature is a name containing a bar anywhere. The order is plain text order, unlike the labels'
// numeric one: "a|10" comes before "a|2".
py::list feature_cols(py::handle columns) {
    py::list kept;
    py::str bar("|");
    for (py::handle name : columns) {
        int r = PySequence_Contains(name.ptr(), bar.ptr());
        // A negative result means the test itself raised, as it does for a name that is a number,
        // and that Python error is passed on.
        if (r < 0) throw py::error_already_set();
        if (r == 1) kept.append(name);
    }
    kept.attr("sort")();
    return kept;
}

// Names with `prefix`, stably sorted by the numbers of their label field's parts.
py::list label_cols(py::handle columns, const char* prefix) {
    py::list kept;
    for (py::handle name : columns) {
        // The dash in the prefix keeps the groups apart: "ret-" does not match a name starting
        // "ret_decay-".
        if (is_truthy(name.attr("startswith")(prefix))) kept.append(name);
    }
    py::object to_float = builtin("float");
    // keys[i] belongs to kept[i], so positions can be sorted by key and then turned back into
    // names: keys [[60.0], [5.0]] give the order 1, 0.
    py::list keys;
    for (py::handle name : kept) {
        py::list key;
        const std::string text = py::str(name);
        for (std::string_view part : core::model::label_field_parts(text)) {
            // Parts are compared as floats so that 5 sorts before 10; a part float cannot read
            // raises its ValueError.
            key.append(to_float(py::str(part.data(), part.size())));
        }
        keys.append(key);
    }
    // The host's list ordering of the keys decides, ties in input order.
    py::list order = builtin("sorted")(builtin("range")(py::len(kept)), py::arg("key") = keys.attr("__getitem__"));
    py::list out;
    for (py::handle i : order) out.append(kept[i]);
    return out;
}

}  // namespace

void define_current_time(Body& body) {
    body.def("get_current_time(is_log=True)", [](py::handle is_log) -> py::object {
        // A true flag gives the wall clock as text; a false one gives a float counter whose
        // readings mean something only as differences.
        if (flag_setting(is_log, "is_log")) {
            return root_global("datetime").attr("now")().attr("strftime")("%Y-%m-%d %H:%M:%S.%f");
        }
        return root_global("time").attr("perf_counter")();
    });
}

void define_required_cols(Body& body) {
    body.def("get_required_cols(columns, ctype='')", [](py::handle columns, py::handle ctype) -> py::list {
        // With no type given, the three groups are joined in this fixed order, each sorted within
        // itself, so the result as a whole is not sorted.
        if (!is_truthy(ctype)) {
            py::list out;
            for (const char* group : {"feature", "label", "label_decay"}) {
                for (py::handle name : calls::get_required_cols(columns, group)) out.append(name);
            }
            return out;
        }
        if (equals(ctype, "feature")) return feature_cols(columns);
        if (equals(ctype, "label")) return label_cols(columns, "ret-");
        if (equals(ctype, "label_decay")) return label_cols(columns, "ret_decay-");
        throw py::value_error("only support feature, label and label_decay");
    });
}

void define_check_merge_step(Body& body) {
    body.def("check_merge_step(merge_step)", [](py::handle merge_step) {
        real_number(merge_step, "merge_step");  // before the interpreter's remainder reads it
        py::object interval = dump_interval();
        // With an interval of 10 seconds a day has 8640.0 rows: a merge step of 6 leaves remainder
        // 0 and passes, 7 leaves 2 and is refused.
        py::object rows_per_day = true_divide(py::int_(core::common::kSecondsPerDay), interval);
        if (remainder(rows_per_day, merge_step).not_equal(py::int_(0))) {
            throw py::value_error("only support merged interval length dividing " +
                                  std::to_string(core::common::kSecondsPerDay));
        }
    });
}

}  // namespace rq::bind::tools
