// Body of the `data` component: its imports, namespace bindings and definitions.
#include "bind/frame.h"

namespace rq::bind {

void body_data(Body& body) {
    body.import_module("json", "json");
    body.import_module("np", "numpy");
    body.import_module("pd", "pandas");
    body.bind_namespace("data");
    body.bind_namespace("tools");
}

}  // namespace rq::bind
