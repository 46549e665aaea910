// Body of the `loss` component: its imports, namespace bindings and definitions.
#include "bind/frame.h"

namespace rq::bind {

void body_loss(Body& body) {
    body.import_module("np", "numpy");
    body.import_module("pd", "pandas");
    body.import_module("lgb", "lightgbm");
    body.import_from("scipy.optimize", {"minimize"});
    body.bind_namespace("loss");
}

}  // namespace rq::bind
