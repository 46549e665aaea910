// Body of the `feature` component: its imports, namespace bindings and definitions.
#include "bind/feature/feature.h"
#include "bind/feature/py_calculator.h"

namespace rq::bind {

void body_feature(Body& body) {
    body.import_module("copy", "copy");
    body.import_module("np", "numpy");
    body.import_module("pd", "pandas");
    body.import_from("collections", {"deque"});
    body.import_from("importlib.util", {"find_spec"});
    body.bind_namespace("engine");
    body.bind_namespace("feature");
    body.bind_namespace("tools");
    define_merged_interval_feature_calculator(body);
    define_rolling_statistics_calculator(body);
    define_feature_calculator(body);
    define_py_feature_calculator(body);
    define_qev_feature_calculator(body);
    define_look_back_calculator(body);
    define_feature_step(body);
    define_feature_validation(body);
    define_plan_names(body);
}

}  // namespace rq::bind
