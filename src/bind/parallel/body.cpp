// Body of the `parallel` component: its imports, namespace bindings and definitions.
#include "bind/frame.h"
#include "bind/parallel/parallel.h"

namespace rq::bind {

void body_parallel(Body& body) {
    body.import_module("os", "os");
    body.import_module("pd", "pandas");
    body.import_from("threading", {"Thread"});
    body.import_from("multiprocessing", {"Manager"});
    body.import_from("joblib", {"Parallel", "delayed"});
    body.bind_namespace("data");
    body.bind_namespace("feature");
    body.bind_namespace("label");
    body.bind_namespace("parallel");
    body.bind_namespace("sampler");
    body.bind_namespace("tools");
    parallel::define_worker();
    // Takes no body because it opens a root Body of its own: `_date_claims` and `_claim_date` are
    // defined at the root, not in this component's namespace.
    parallel::define_claims();
    parallel::define_handover();
    parallel::define_duration_recorder(body);
    parallel::define_progress_bar(body);
    parallel::define_initialize_task_runs(body);
    parallel::define_update_progress_bar(body);
    parallel::define_update_before(body);
    // Besides the day's pipeline, this defines the private `_set_symbol_groups` at the root.
    parallel::define_daily_impl(body);
    parallel::define_update_after(body);
    // The task defined here reaches the pipeline through calls:: when it runs, between the updates
    // of the run's records.
    parallel::define_daily_task(body);
    parallel::define_finalize_task_runs(body);
    parallel::define_run(body);
}

}  // namespace rq::bind
