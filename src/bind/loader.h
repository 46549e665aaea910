// Steps of the loading sequence that the module's execution step runs in order.
#pragma once

namespace rq::bind {

void facade_public_names();
void facade_imported_names();
void install_restricted_view();

}  // namespace rq::bind
