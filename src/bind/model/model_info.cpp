// `ModelInfo`, its operations in declaration order, and the one-call front end.
#include "bind/model/model.h"
#include "bind/attribute_init.h"
#include "bind/calls.h"
#include "bind/folders/results_folder.h"

#include "core/model/meta.h"

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

namespace rq::bind::model {

namespace {

constexpr const char* kAttributes[] = {"model_dir", "pred_horizon", "num_iteration", "signal_idx"};

// The copy's folder, read as a path once, where a method is entered: the operations take it as
// text.
py::str output_dir_text(py::handle output_dir) { return folder_text(output_dir, "output_dir"); }

// The copy's folders are made under its writer's lock, as every writer writes: loads of that
// folder never see two runs, and two writers of it never interleave.
void make_dirs_locked(py::handle self, py::handle output_dir) {
    const py::str out = output_dir_text(output_dir);
    const WriteLock lock = lock_for_writing(out);
    make_output_dirs(self, out);
}

// A saver of `scope`: staged whole, then moved into place (save_whole), with its own locks.
auto saver(SaveScope scope) {
    return [scope](py::handle self, py::handle out) { save_whole(self, output_dir_text(out), scope); };
}

// Runs a loader holding the loaded folder's read lock, after the writer in progress: it never
// reads half of a report or an archive being written, nor a folder an archive was stopped in.
// The loaders a loader calls share the lock.
//
// The folders this thread reads, by their text, each with the reader of its states, which holds
// it: a loader called inside another's read of the same folder goes on under it, without locking or
// checking the folder again, and keeps what it reads as of that folder.
struct ReadNow {
    std::string folder;
    core::model::StateReader* reader;
};
thread_local std::vector<ReadNow> read_now;

struct ReadingNow {
    explicit ReadingNow(ReadNow read) { read_now.push_back(std::move(read)); }
    ~ReadingNow() { read_now.pop_back(); }
    ReadingNow(const ReadingNow&) = delete;
    ReadingNow& operator=(const ReadingNow&) = delete;
};

// Runs `load` with the reader of the folder's states, held once for the read.
template <class Load>
void reading(py::handle self, Load&& load) {
    std::string folder = fs_bytes(model_dir_text(self));
    const auto outer =
        std::find_if(read_now.begin(), read_now.end(), [&](const auto& r) { return r.folder == folder; });
    if (outer != read_now.end()) return load(*outer->reader);
    const ReadLock lock = lock_for_reading(model_dir_text(self));
    // the folder as the lock's walk reached it, not walked to again
    const rq::core::files::HeldFolder* held = lock ? lock->folder() : nullptr;
    auto reader =
        held ? core::model::StateReader(*held) : fs_call([&] { return core::model::StateReader::of(folder); });
    if (reader.top()) check_no_unfinished_mark(folder, *reader.top());
    const ReadingNow now({std::move(folder), &reader});
    load(reader);
}

template <auto Load>
void read_locked(py::handle self) {
    reading(self, [&](core::model::StateReader& reader) {
        if constexpr (std::is_invocable_v<decltype(Load), py::handle, core::model::StateReader&>) {
            Load(self, reader);
        } else {
            Load(self);
        }
    });
}

void add_meta_loaders(ClassDef& cls) {
    for (const auto& member : core::model::meta_members()) {
        const std::string key(member.key);
        cls.method("ModelInfo.load_" + key + "(self)", [key](py::handle self) {
            reading(self, [&](auto& reader) { load_meta_member(self, key, reader); });
        });
    }
}

void add_meta_savers(ClassDef& cls) {
    for (const auto& member : core::model::meta_members()) {
        const std::string key(member.key);
        cls.method("ModelInfo.save_" + key + "(self, output_dir)", [key](py::handle self, py::handle out) {
            SaveScope scope;
            scope.meta_key = key;
            save_whole(self, output_dir_text(out), scope);
        });
    }
}

}  // namespace

void define_model_info(Body& body) {
    ClassDef cls = body.class_("ModelInfo");
    cls.method("ModelInfo.__init__(self, model_dir, pred_horizon, num_iteration, signal_idx)",
               attribute_init(std::span(kAttributes)));
    cls.method("ModelInfo.initialize_info_dict(self)", &read_locked<&initialize_info_dict>);
    cls.method("ModelInfo.load_scripts(self)", &read_locked<&load_scripts>);
    add_meta_loaders(cls);
    cls.method("ModelInfo.load_meta(self)", &read_locked<&load_meta>);
    cls.method("ModelInfo.load_overall(self)", &read_locked<&load_overall>);
    cls.method("ModelInfo.load_evaluated_symbols(self)", &read_locked<&load_evaluated_symbols>);
    cls.method("ModelInfo.load_results(self)", [](py::handle self) {
        reading(self, [&](auto&) {
            self.attr("load_meta")();
            self.attr("load_overall")();
            self.attr("load_evaluated_symbols")();
        });
    });
    cls.method("ModelInfo.load_all(self)", [](py::handle self) {
        reading(self, [&](auto&) {
            self.attr("initialize_info_dict")();
            self.attr("load_scripts")();
            self.attr("load_results")();
        });
    });
    cls.method("ModelInfo.make_output_dirs(self, output_dir)", &make_dirs_locked);
    // Each saver writes whole, the source as loaded or a refusal: never a mixture of two runs. A
    // saver replaces the files it writes; the whole run's savers (save_results, save_all) also
    // retire the meta files of an earlier run that this run lacks.
    cls.method("ModelInfo.save_scripts(self, output_dir)", saver(scope_of({&SaveScope::scripts})));
    add_meta_savers(cls);
    cls.method("ModelInfo.save_meta(self, output_dir)", saver(scope_of({&SaveScope::meta})));
    cls.method("ModelInfo.save_overall(self, output_dir)", saver(scope_of({&SaveScope::overall})));
    cls.method("ModelInfo.save_evaluated_symbols(self, output_dir)", saver(scope_of({&SaveScope::symbols})));
    cls.method("ModelInfo.save_results(self, output_dir)",
               saver(scope_of({&SaveScope::meta, &SaveScope::overall, &SaveScope::symbols, &SaveScope::retire_meta})));
    cls.method("ModelInfo.save_all(self, output_dir)", saver(whole_archive()));
    cls.done();

    body.def(
        "load_and_save_model_info(model_dir, pred_horizon=None, num_iteration=None, signal_idx=None, "
        "output_dir=None)",
        [](py::handle model_dir, py::handle pred_horizon, py::handle num_iteration, py::handle signal_idx,
           py::handle output_dir) -> py::object {
            py::object info = calls::model_info(model_dir, pred_horizon, num_iteration, signal_idx);
            // The copy is of the folder as loaded: no writer comes between the load and the copy. Both
            // folders are locked before the load, in the order every copy takes them.
            std::pair<ReadLock, WriteLock> locks;
            if (is_truthy(output_dir)) {
                const py::str out = output_dir_text(output_dir);
                check_target(info, out);  // a copy into its own source would wait for itself
                locks = lock_source_and_target(info, out);
            }
            reading(info, [&](auto&) {
                info.attr("load_all")();
                if (is_truthy(output_dir)) info.attr("save_all")(output_dir);
            });
            return info;
        });
}

}  // namespace rq::bind::model
