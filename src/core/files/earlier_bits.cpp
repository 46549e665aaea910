#include "core/files/earlier_bits.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace rq::core::files {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kPermissionBits = S_IRWXU | S_IRWXG | S_IRWXO;

}  // namespace

void EarlierBits::keep(const std::string& path) {
    try {
        // The name in its held folder, then what a link there leads to, by the walk alone.
        const Landing name = land(path, false);
        const Landing file = land_at(name.folder, name.name, true);
        struct stat st{}, folder{};
        if (::fstatat(file.folder.get(), file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid() || ::fstat(name.folder.get(), &folder) != 0) {
            return;
        }
        bits_[Name{folder.st_dev, folder.st_ino, name.name}] = st.st_mode & kPermissionBits;
    } catch (const fs::filesystem_error&) {
        // missing, unreachable or refused: no bits to keep, and the removal speaks for itself
    }
}

void EarlierBits::give(const WholeFile& whole) const {
    struct stat st{};
    if (::fstat(whole.landing().folder.get(), &st) != 0) return;
    const auto kept = bits_.find(Name{st.st_dev, st.st_ino, whole.landing().name});
    if (kept != bits_.end() && ::fchmod(whole.fd(), kept->second) != 0) {
        throw fs::filesystem_error("chmod", whole.target(), std::error_code(errno, std::generic_category()));
    }
}

}  // namespace rq::core::files
