// Body of the `sampler` component: its imports, namespace bindings and definitions.
#include "bind/frame.h"

namespace rq::bind {

void body_sampler(Body& body) {
    body.import_module("np", "numpy");
    body.import_module("pd", "pandas");
    body.bind_namespace("sampler");
    body.bind_namespace("tools");
}

}  // namespace rq::bind
