// Body of the `label` component: its imports, namespace bindings and definitions.
#include "bind/frame.h"

namespace rq::bind {

void body_label(Body& body) {
    body.import_module("np", "numpy");
    body.import_module("pd", "pandas");
    body.import_from("collections", {"deque"});
    body.bind_namespace("engine");
    body.bind_namespace("label");
    body.bind_namespace("tools");
}

}  // namespace rq::bind
