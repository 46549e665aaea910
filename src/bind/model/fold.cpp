// Initial scores folded into copies of a booster's text model, one booster per key.
#include "bind/model/run.h"

#include "core/model/model_text.h"

#include <string>
#include <vector>

namespace rq::bind::model {

// Registers a function that returns a dict with one new booster per key of `init_score_dict`. The
// raw model is written to text and parsed once; each key's scores are then folded into that text
// and a booster is loaded from the result. The raw model is only read.
void define_folding(Body& body) {
    body.def("integrate_init_score_into_raw_model(raw_model, init_score_dict)",
             [](py::handle raw_model, py::handle init_score_dict) {
                 const auto text = py::cast<std::string>(raw_model.attr("model_to_string")());
                 const core::model::ModelText model_text(text);
                 py::object booster = root_global("lgb").attr("Booster");
                 py::dict model_dict;
                 for (auto item : init_score_dict.attr("items")()) {
                     auto pair = py::reinterpret_borrow<py::tuple>(item);
                     std::vector<double> scores;
                     // Going through Python's `float` accepts numpy scalars and other number
                     // types.
                     for (auto s : pair[1]) scores.push_back(py::cast<double>(builtin("float")(s)));
                     model_dict[pair[0]] = booster(py::arg("model_str") = py::str(model_text.fold(scores)));
                 }
                 return model_dict;
             });
}

}  // namespace rq::bind::model
