// Body of the `weight` component: its imports, namespace bindings and definitions.
#include "bind/frame.h"

namespace rq::bind {

void body_weight(Body& body) {
    body.import_module("np", "numpy");
    body.import_module("pd", "pandas");
    body.bind_namespace("tools");
    body.bind_namespace("weight");
}

}  // namespace rq::bind
