#include "core/model/folder.h"

#include <filesystem>
#include <system_error>

namespace rq::core::model {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::error_code& ec, const std::string& path) {
    throw FolderError(ec.value(), path, ec.message());
}

fs::path resolved(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(fs::path(path), ec), ec);
    if (ec) fail(ec, path);
    return p;
}

}  // namespace

std::vector<std::string> list_folder(const std::string& path) {
    std::error_code ec;
    fs::directory_iterator it(fs::path(path), ec);
    if (ec) fail(ec, path);
    std::vector<std::string> names;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    if (ec) fail(ec, path);
    return names;
}

bool path_exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::path(path), ec);
}

void make_folder(const std::string& path) {
    std::error_code ec;
    fs::create_directories(fs::path(path), ec);
    if (ec) fail(ec, path);
}

bool lies_within(const std::string& target, const std::string& source) {
    std::string t = resolved(target).string(), s = resolved(source).string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    while (t.size() > 1 && t.back() == '/') t.pop_back();
    if (s == "/") return true;
    return t == s || t.starts_with(s + "/");
}

}  // namespace rq::core::model
