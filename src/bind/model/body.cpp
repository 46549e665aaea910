// Body of the `model` component: its imports, namespace bindings and definitions.
#include "bind/frame.h"
#include "bind/model/model.h"
#include "bind/model/run.h"
#include "bind/model/report.h"

namespace rq::bind {

// Runs in three stages on the same `body`: the imported modules, the sibling namespaces with
// "model" itself among them, then the define_ calls. Of those, define_model_evaluator and
// define_report_entry are in evaluator.cpp; the report entry gets its evaluator through
// calls::model_evaluator when it is called, not while the body is being filled.
void body_model(Body& body) {
    body.import_module("os", "os");
    body.import_module("json", "json");
    body.import_module("np", "numpy");
    body.import_module("pd", "pandas");
    body.import_module("lgb", "lightgbm");
    body.import_module("plt", "matplotlib.pyplot");
    body.import_from("matplotlib.gridspec", {"GridSpec"});
    body.bind_namespace("loss");
    body.bind_namespace("model");
    body.bind_namespace("scaler");
    body.bind_namespace("tools");
    body.bind_namespace("weight");
    model::define_drawing_worker();
    model::define_model_evaluator(body);
    model::define_model_info(body);
    model::define_resolution(body);
    model::define_folding(body);
    model::define_preparation(body);
    model::define_statistics(body);
    model::define_predictions(body);
    model::define_scores(body);
    model::define_run_model(body);
    model::define_report_entry(body);
}

}  // namespace rq::bind
