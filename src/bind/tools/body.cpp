// Body of the `tools` component: its imports, namespace bindings and definitions.
#include "bind/frame.h"
#include "bind/tools/tools.h"

namespace rq::bind {

void body_tools(Body& body) {
    body.import_module("os", "os");
    body.import_module("time", "time");
    body.import_module("json", "json");
    body.import_module("shutil", "shutil");
    body.import_module("np", "numpy");
    body.import_module("pd", "pandas");
    // This binds the datetime class itself, not the module of that name, which is why
    // get_current_time can call now() straight on it.
    body.import_from("datetime", {"datetime"});
    body.bind_namespace("tools");
    tools::define_constants(body);
    tools::define_current_time(body);
    tools::define_required_cols(body);
    tools::define_check_merge_step(body);
    tools::define_neutralization(body);
    tools::define_date_weight(body);
    tools::define_save_data(body);
    // The function defined here only forwards its dictionary to Constants.set, finding the class
    // when called, so a key naming a method is refused there.
    tools::define_set_constants(body);
    tools::define_save_data_issues_and_task_runs(body);
}

}  // namespace rq::bind
