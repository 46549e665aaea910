#include "core/files/write_right.h"
#include "core/files/fd.h"

#include <endian.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

namespace rq::core::files {

namespace {

constexpr const char* kAccessAcl = "system.posix_acl_access";
// The stored ACL's layout: a version word, then entries of a tag, permission bits and an id.
constexpr std::uint32_t kAclVersion = 2;
constexpr std::size_t kAclHeader = 4;
constexpr std::size_t kAclEntry = 8;
enum AclTag : std::uint16_t {
    kUserObj = 0x01,
    kUser = 0x02,
    kGroupObj = 0x04,
    kGroup = 0x08,
    kMask = 0x10,
    kOther = 0x20,
};
constexpr std::uint16_t kAllBits = 07;
constexpr int kOwnerShift = 6;
constexpr int kGroupShift = 3;
constexpr std::size_t kPasswordBuffer = 4096;
constexpr int kFirstGroups = 32;

struct AclEntry {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id;
};

// The entries of the stored ACL `bytes`; none when it is no ACL of the known version.
std::optional<std::vector<AclEntry>> parsed_acl(const std::vector<unsigned char>& bytes) {
    if (bytes.size() < kAclHeader || (bytes.size() - kAclHeader) % kAclEntry != 0) return std::nullopt;
    std::uint32_t version = 0;
    std::memcpy(&version, bytes.data(), sizeof version);
    if (le32toh(version) != kAclVersion) return std::nullopt;
    std::vector<AclEntry> entries;
    int objects = 0;
    for (std::size_t at = kAclHeader; at < bytes.size(); at += kAclEntry) {
        AclEntry e{};
        std::memcpy(&e.tag, bytes.data() + at, sizeof e.tag);
        std::memcpy(&e.perm, bytes.data() + at + 2, sizeof e.perm);
        std::memcpy(&e.id, bytes.data() + at + 4, sizeof e.id);
        e.tag = le16toh(e.tag);
        e.perm = le16toh(e.perm);
        e.id = le32toh(e.id);
        switch (e.tag) {
            case kUserObj:
            case kGroupObj:
            case kOther: ++objects; break;
            case kUser:
            case kGroup:
            case kMask: break;
            default: return std::nullopt;
        }
        entries.push_back(e);
    }
    if (objects != 3) return std::nullopt;
    return entries;
}

// getxattrat (Linux 6.13), its number the same on every architecture, and its arguments.
constexpr long kGetxattrat = 464;
struct XattrArgs {
    std::uint64_t value;
    std::uint32_t size;
    std::uint32_t flags;
};

// Reads the ACL of the folder a path-only descriptor holds by that folder's own "." (no name that
// could change meanwhile): the system asks only the right to search it, not to list it.
ssize_t acl_through_dot(int fd, void* value, std::size_t size) {
    XattrArgs args{reinterpret_cast<std::uintptr_t>(value), static_cast<std::uint32_t>(size), 0};
    return ::syscall(kGetxattrat, fd, ".", 0, kAccessAcl, &args, sizeof args);
}

// The access ACL of the folder `fd` holds: empty where it has none (its bits then say all), none
// where it cannot be read.
std::optional<std::vector<AclEntry>> acl_of(int fd) {
    Fd reopened;
    std::function<ssize_t(void*, std::size_t)> get = [fd](void* value, std::size_t room) {
        return ::fgetxattr(fd, kAccessAcl, value, room);
    };
    ssize_t size = get(nullptr, 0);
    if (size < 0 && errno == EBADF) {
        // A path-only descriptor carries no attributes: read through the folder itself.
        get = [fd](void* value, std::size_t room) { return acl_through_dot(fd, value, room); };
        size = get(nullptr, 0);
        if (size < 0 && errno != ENODATA && errno != ENOTSUP) {
            // An older kernel, or a folder this user may not search: opened for reading through itself.
            reopened = Fd(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!reopened) return std::nullopt;
            get = [folder = reopened.get()](void* value, std::size_t room) {
                return ::fgetxattr(folder, kAccessAcl, value, room);
            };
            size = get(nullptr, 0);
        }
    }
    for (;;) {
        if (size < 0) {
            if (errno == ENODATA || errno == ENOTSUP) return std::vector<AclEntry>{};
            return std::nullopt;
        }
        std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
        const ssize_t got = get(bytes.data(), bytes.size());
        if (got >= 0) {
            bytes.resize(static_cast<std::size_t>(got));
            return parsed_acl(bytes);
        }
        if (errno != ERANGE) return std::nullopt;  // grown meanwhile: ask its size again
        size = get(nullptr, 0);
    }
}

// The mode bits as the ACL they stand for: owner, group and others, no mask.
std::vector<AclEntry> acl_of_bits(mode_t mode) {
    const auto bits = [mode](int shift) { return static_cast<std::uint16_t>((mode >> shift) & kAllBits); };
    return {{kUserObj, bits(kOwnerShift), 0}, {kGroupObj, bits(kGroupShift), 0}, {kOther, bits(0), 0}};
}

bool grants(std::uint16_t perm, Access wanted) {
    const auto bits = static_cast<std::uint16_t>(wanted);
    return (perm & bits) == bits;
}

Right right_of(bool granted) { return granted ? Right::May : Right::MayNot; }

// The kernel's order: the owner's entry; a named user's, under the mask; then every group entry
// the writer is in (the owning group's under its id), under the mask, granting when any grants
// and refusing when none does; others' only for a writer in none.
Right judged(const Writer& writer, const struct stat& st, const std::vector<AclEntry>& acl, Access wanted) {
    std::uint16_t mask = kAllBits, other = 0;
    for (const AclEntry& e : acl) {
        if (e.tag == kMask) mask = e.perm;
        if (e.tag == kOther) other = e.perm;
    }
    for (const AclEntry& e : acl) {
        if (e.tag == kUserObj && writer.uid == st.st_uid) return right_of(grants(e.perm, wanted));
        if (e.tag == kUser && writer.uid == e.id) return right_of(grants(e.perm & mask, wanted));
    }
    bool member = false, granting = false, refusing = false;
    for (const AclEntry& e : acl) {
        if (e.tag != kGroupObj && e.tag != kGroup) continue;
        const gid_t group = e.tag == kGroupObj ? st.st_gid : e.id;
        const bool grant = grants(e.perm & mask, wanted);
        if (!writer.groups) {
            (grant ? granting : refusing) = true;
        } else if (std::ranges::find(*writer.groups, group) != writer.groups->end()) {
            if (grant) return Right::May;
            member = true;
        }
    }
    if (writer.groups) return member ? Right::MayNot : right_of(grants(other, wanted));
    // Groups not known: whatever membership it has, the answer is the same, or it is not known.
    if (!granting && !grants(other, wanted)) return Right::MayNot;
    if (!refusing && grants(other, wanted)) return Right::May;
    return Right::Unknown;
}

std::string text_of(const std::string& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), {}};
}

std::string link_of(const std::string& path) {
    std::array<char, PATH_MAX> buffer{};
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string();
}

// True unless the process `pid` is shown to share this process's user namespace: by the
// namespace's link, or, where only its owner and root may read that, by its id maps, which a
// process of another namespace shows as this one's never does.
bool in_other_namespace(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid) + "/";
    const std::string own = link_of("/proc/self/ns/user");
    if (const std::string theirs = link_of(proc + "ns/user"); !theirs.empty() && !own.empty()) return theirs != own;
    for (const char* map : {"uid_map", "gid_map"}) {
        const std::string theirs = text_of(proc + map);
        if (theirs.empty() || theirs != text_of(std::string("/proc/self/") + map)) return true;
    }
    return false;
}

}  // namespace

std::optional<Writer> writer_of_process(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    Writer w;
    std::vector<gid_t> groups;
    bool uid_seen = false, gid_seen = false, caps_seen = false;
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream fields(line.substr(line.find(':') + 1));
        if (line.starts_with("Uid:")) {
            // real, effective, saved, file-system: the last is the one the kernel checks files by
            uid_t real = 0, effective = 0, saved = 0;
            uid_seen = static_cast<bool>(fields >> real >> effective >> saved >> w.uid);
        } else if (line.starts_with("Gid:")) {
            gid_t real = 0, effective = 0, saved = 0, fs = 0;
            gid_seen = static_cast<bool>(fields >> real >> effective >> saved >> fs);
            if (gid_seen) groups.push_back(fs);
        } else if (line.starts_with("Groups:")) {
            for (gid_t g = 0; fields >> g;) groups.push_back(g);
        } else if (line.starts_with("CapEff:")) {
            std::uint64_t caps = 0;
            caps_seen = static_cast<bool>(fields >> std::hex >> caps);
            w.overrides = w.overrides || caps != 0;
        }
    }
    if (!uid_seen || !gid_seen || !caps_seen) return std::nullopt;
    w.groups = std::move(groups);
    w.overrides = w.overrides || in_other_namespace(pid);
    return w;
}

Writer writer_of_user(uid_t uid) {
    Writer w;
    w.uid = uid;
    w.overrides = uid == 0;
    struct passwd entry{};
    struct passwd* found = nullptr;
    std::vector<char> buffer(kPasswordBuffer);
    while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE) buffer.resize(buffer.size() * 2);
    if (found == nullptr) return w;
    std::vector<gid_t> groups(kFirstGroups);
    for (;;) {
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            break;
        }
        groups.resize(static_cast<std::size_t>(std::max(count, static_cast<int>(groups.size()) * 2)));
    }
    w.groups = std::move(groups);
    return w;
}

Right may_write(const Writer& writer, int fd) { return may(writer, fd, Access::WriteSearch); }

Right may(const Writer& writer, int fd, Access wanted) {
    if (writer.overrides) return Right::May;
    struct stat st{};
    if (::fstat(fd, &st) != 0) return Right::Unknown;
    const std::vector<AclEntry> bits = acl_of_bits(st.st_mode);
    // The owner is judged by the owner bits before any ACL, whose owner entry they are.
    if (writer.uid == st.st_uid) return judged(writer, st, bits, wanted);
    const std::optional<std::vector<AclEntry>> acl = acl_of(fd);
    if (acl) return judged(writer, st, acl->empty() ? bits : *acl, wanted);
    // Unread, an ACL still grants no other user more than its mask (the group bits) or others'
    // entry (the others' bits) grants.
    const auto class_grants = [&](int shift) {
        return grants(static_cast<std::uint16_t>((st.st_mode >> shift) & kAllBits), wanted);
    };
    if (!class_grants(kGroupShift) && !class_grants(0)) return Right::MayNot;
    return Right::Unknown;
}

bool others_may_write(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

}  // namespace rq::core::files
