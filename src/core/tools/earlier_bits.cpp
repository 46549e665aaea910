#include "core/tools/earlier_bits.h"

#include <sys/stat.h>

#include <system_error>

namespace rq::core::tools {

namespace fs = std::filesystem;

std::optional<EarlierBits::Name> EarlierBits::name_of(const std::string& path) {
    const fs::path file(path);
    if (!file.has_filename()) return std::nullopt;
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
    return Name{st.st_dev, st.st_ino, file.filename().native()};
}

void EarlierBits::keep(const std::string& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::is_regular_file(status)) return;
    if (std::optional<Name> name = name_of(path)) bits_[*name] = status.permissions() & fs::perms::all;
}

void EarlierBits::give(const WholeFile& whole) const {
    const std::optional<Name> name = name_of(whole.target());
    if (!name) return;
    const auto kept = bits_.find(*name);
    if (kept != bits_.end()) fs::permissions(whole.partial(), kept->second, fs::perm_options::replace);
}

}  // namespace rq::core::tools
