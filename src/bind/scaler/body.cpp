// Body of the `scaler` component: its imports, namespace bindings and definitions.
#include "bind/frame.h"

namespace rq::bind {

void body_scaler(Body& body) {
    body.import_module("np", "numpy");
    body.import_module("pd", "pandas");
    body.bind_namespace("scaler");
}

}  // namespace rq::bind
