// Recency weights of the run's dates.
#include "bind/shapes.h"
#include "bind/constants.h"
#include "bind/interop.h"
#include "bind/step_names.h"
#include "bind/tools/tools.h"
#include "core/common/setting_check.h"
#include "core/tools/date_weight.h"

namespace rq::bind::tools {

// Registers the host function that gives one weight per run date, as a series indexed by those
// dates so that a row's weight can be looked up by its day.
void define_date_weight(Body& body) {
    body.def("calculate_date_weight(recency_method, recency_limit)", [](py::handle recency_method,
                                                                        py::handle recency_limit) {
        py::list dates = run_dates();
        const std::size_t n = py::len(dates);
        std::vector<double> weights(n, 1.0);
        // Without a method every date keeps the weight 1.0 and recency_limit is not read, so a bad
        // limit is refused only once a method is set.
        if (is_given(recency_method, "recency_method")) {
            core::tools::RecencyMethod method;
            if (equals(recency_method, "linear")) method = core::tools::RecencyMethod::Linear;
            else if (equals(recency_method, "exponential")) method = core::tools::RecencyMethod::Exponential;
            else throw py::value_error(std::string(step_names::kRecencyWords));
            const double limit = read_number(recency_limit, {"recency_limit", ""}, step_names::kRecencyLimitBound);
            // The core gets the number of dates, not the dates, so a weight can follow only a
            // date's place in the list.
            weights = core::tools::date_weights(method, limit, n);
        }
        return make_series(std::move(weights), dates, py::none());
    });
}

}  // namespace rq::bind::tools
