// The index of one "overall" or symbol folder of a label: the booster files and figures
// the report run left there, keyed by iteration count, as paths.
#pragma once

#include "core/model/loaded_state.h"
#include "core/model/ordered.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rq::core::model {

using Paths = std::vector<std::string>;

struct FolderIndex {
    Ordered<std::string> boosters;            // "raw_ni0", "ni0", then the keys of each count
    std::string metric_figure;                // "overall" only
    Ordered<std::string> feature_importance;  // "overall" only
    Ordered<Paths> model_performance;
};

// The label entries of a results folder's listing: the names that begin with "ret-", in
// listing order.
std::vector<std::string> label_entries(const std::vector<std::string>& listing);

// The symbol entries of the label folder `label_dir`: its folders but "overall" and hidden
// ones (left by the system or an editor, never a symbol), in listing order. Stray files (notes,
// a pipe) are passed over as the meta folder's are; a link to a folder counts as one.
std::vector<std::string> symbol_entries(const std::string& label_dir);

// Both refuse (UnsafeName) a name that would lead outside its folder.

// The names in a folder the index reads, in listing order: those a listing for the folder's state
// saw, or, where none did (a folder missing, unreadable, or reached through a link), listed by its
// path when first read, links followed by the rule and its failure thrown then (FolderError).
class Listing {
public:
    explicit Listing(std::string path) : path_(std::move(path)) {}
    Listing(std::string path, const ListedFolder& seen);
    const std::string& path() const { return path_; }
    const std::vector<std::string>& names() const;

private:
    std::string path_;
    mutable std::optional<std::vector<std::string>> names_;
};

// The boosters and plots folders of a label folder's entry ("overall" or a symbol).
struct EntryListings {
    Listing boosters, plots;
};

// The entry `entry` of the label folder `label_dir`, each folder listed by its path when read.
EntryListings entry_listings(const std::string& label_dir, std::string_view entry);

// An entry listed for a load: what the index reads, and the state of each of its folders by its
// path relative to the reader's top.
struct ListedEntry {
    EntryListings listings;
    std::vector<std::pair<std::string, std::string>> states;
};

// The entry `entry` of the label folder at `label_rel` below the reader's top (at `label_dir`),
// each of its folders listed once by `reader` for both its state and the index.
ListedEntry listed_entry(StateReader& reader, const std::string& label_rel, const std::string& label_dir,
                         const std::string& entry);

// Indexes an "overall" entry: the raw boosters (all iterations and one per count), the
// integrated ones where they exist, the metric history, and per count its feature importance
// figure and model performance figures.
FolderIndex index_overall(const EntryListings& entry);

// Indexes a symbol entry: the integrated booster over all iterations where it exists, one per
// count, and per count the model performance figures.
FolderIndex index_symbol(const EntryListings& entry);

// The sheets of one iteration count of a label column as the report's meta files list them:
// per signal key ("s" + i), the rows drawn ("overall" and each evaluated symbol).
struct CountSheets {
    std::string count_key;  // "ni" + N
    std::vector<std::pair<std::string, std::vector<std::string>>> signals;
};

// What the report's meta files list for one label column: its counts' sheets, and whether its
// initial scores were shared, the one case where "overall" holds integrated boosters of its
// own beside the raw ones (else only each evaluated symbol does).
struct ListedLabel {
    std::vector<CountSheets> counts;
    bool overall_integrated = false;
};

// The files a finished report leaves in `label_dir` for what `listed` names that the folder
// lacks, in the report's writing order: the raw boosters, the integrated ones ("overall" when shared, then
// each evaluated symbol, over all iterations then per count), the metric history, then per
// count its feature importance figure and its sheets. A row that would lead outside the label
// folder is refused (UnsafeName).
Paths missing_files(const std::string& label_dir, const ListedLabel& listed);

}  // namespace rq::core::model
