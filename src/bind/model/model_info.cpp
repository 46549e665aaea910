// `ModelInfo`, its operations in declaration order, and the one-call front end.
#include "bind/model/model.h"
#include "bind/attribute_init.h"
#include "bind/calls.h"
#include "bind/results_folder.h"

#include "core/model/meta.h"

namespace rq::bind::model {

namespace {

constexpr const char* kAttributes[] = {"model_dir", "pred_horizon", "num_iteration", "signal_idx"};

// The copy's folder, read as a path once, where a method is entered: the operations take it as
// text.
py::str output_dir_text(py::handle output_dir) { return path_text(output_dir, "output_dir"); }

template <void (*Operation)(py::handle, py::handle)>
void into_output_dir(py::handle self, py::handle output_dir) {
    Operation(self, output_dir_text(output_dir));
}

void add_meta_loaders(ClassDef& cls) {
    for (const auto& member : core::model::meta_members()) {
        const std::string key(member.key);
        cls.method("ModelInfo.load_" + key + "(self)", [key](py::handle self) { load_meta_member(self, key); });
    }
}

void add_meta_savers(ClassDef& cls) {
    for (const auto& member : core::model::meta_members()) {
        const std::string key(member.key);
        cls.method("ModelInfo.save_" + key + "(self, output_dir)",
                   [key](py::handle self, py::handle out) { save_meta_member(self, output_dir_text(out), key); });
    }
}

}  // namespace

void define_model_info(Body& body) {
    ClassDef cls = body.class_("ModelInfo");
    cls.method("ModelInfo.__init__(self, model_dir, pred_horizon, num_iteration, signal_idx)",
               attribute_init(std::span(kAttributes)));
    cls.method("ModelInfo.initialize_info_dict(self)", &initialize_info_dict);
    cls.method("ModelInfo.load_scripts(self)", &load_scripts);
    add_meta_loaders(cls);
    cls.method("ModelInfo.load_meta(self)", &load_meta);
    cls.method("ModelInfo.load_overall(self)", &load_overall);
    cls.method("ModelInfo.load_evaluated_symbols(self)", &load_evaluated_symbols);
    cls.method("ModelInfo.load_results(self)", [](py::handle self) {
        self.attr("load_meta")();
        self.attr("load_overall")();
        self.attr("load_evaluated_symbols")();
    });
    cls.method("ModelInfo.load_all(self)", [](py::handle self) {
        self.attr("initialize_info_dict")();
        self.attr("load_scripts")();
        self.attr("load_results")();
    });
    cls.method("ModelInfo.make_output_dirs(self, output_dir)", &into_output_dir<&make_output_dirs>);
    cls.method("ModelInfo.save_scripts(self, output_dir)", &into_output_dir<&save_scripts>);
    add_meta_savers(cls);
    cls.method("ModelInfo.save_meta(self, output_dir)", &into_output_dir<&save_meta>);
    cls.method("ModelInfo.save_overall(self, output_dir)", &into_output_dir<&save_overall>);
    cls.method("ModelInfo.save_evaluated_symbols(self, output_dir)", &into_output_dir<&save_evaluated_symbols>);
    cls.method("ModelInfo.save_results(self, output_dir)", [](py::handle self, py::handle out) {
        self.attr("save_meta")(out);
        self.attr("save_overall")(out);
        self.attr("save_evaluated_symbols")(out);
    });
    cls.method("ModelInfo.save_all(self, output_dir)", &into_output_dir<&save_all>);
    cls.done();

    body.def(
        "load_and_save_model_info(model_dir, pred_horizon=None, num_iteration=None, signal_idx=None, "
        "output_dir=None)",
        [](py::handle model_dir, py::handle pred_horizon, py::handle num_iteration, py::handle signal_idx,
           py::handle output_dir) -> py::object {
            py::object info = calls::model_info(model_dir, pred_horizon, num_iteration, signal_idx);
            info.attr("load_all")();
            if (is_truthy(output_dir)) info.attr("save_all")(output_dir);
            return info;
        });
}

}  // namespace rq::bind::model
