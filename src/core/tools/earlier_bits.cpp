/*
 * Carries permission bits over a file's removal: keep records them by folder device, inode and
 * last name part, and give finds them by the same key, taken from the held landing folder.
 */
#include "core/tools/earlier_bits.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace rq::core::tools {

namespace fs = std::filesystem;

std::optional<EarlierBits::Name> EarlierBits::name_of(const std::string& path) {
    const fs::path file(path);
    if (!file.has_filename()) return std::nullopt;
    // A bare "a.txt" has no parent path, so its folder is the current one.
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
    return Name{st.st_dev, st.st_ino, file.filename().native()};
}

void EarlierBits::keep(const std::string& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::is_regular_file(status)) return;
    // The mask drops set-user, set-group and sticky: 04755 is kept as 0755. Keeping a name again
    // overwrites its bits.
    if (std::optional<Name> name = name_of(path)) bits_[*name] = status.permissions() & fs::perms::all;
}

void EarlierBits::give(const WholeFile& whole) const {
    struct stat st{};
    if (::fstat(whole.landing().folder.get(), &st) != 0) return;
    const auto kept = bits_.find(Name{st.st_dev, st.st_ino, whole.landing().name});
    if (kept != bits_.end() && ::fchmod(whole.fd(), static_cast<mode_t>(kept->second)) != 0) {
        throw fs::filesystem_error("chmod", whole.target(), std::error_code(errno, std::generic_category()));
    }
}

}  // namespace rq::core::tools
