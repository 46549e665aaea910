// The engine kernels, defined at the head of loading before any component body.
#include "bind/frame.h"

namespace rq::bind {

void define_engine_kernels(Body& body) {
    (void)body;
}

}  // namespace rq::bind
